#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

// The values the user sets on a page while a profile load reads the base. The load's records come
// later and would put the profile's values back over them, so a record of the load leaves what the
// user set since the load began as the user set it: the user's last move wins. GUI thread.
class TChosenValues : public QObject
{
    Q_OBJECT

public:
    // `loading`: whether a profile load runs now.
    TChosenValues(std::function<bool()> loading, QObject *parent);

    // Follows the controls' user property (a slider's value, a box's check state). A control
    // without one that announces its changes cannot be followed: std::logic_error.
    void Watch(const std::vector<QWidget *> &controls);
    // A load begins (or ended): what the user set before is the new load's to replace.
    void Clear();
    // Shows a record that a read of the base brought (`show` sets the controls). While a load runs,
    // the controls the user set since it began get the user's values back; otherwise the record is
    // shown whole.
    void ShowRecord(const std::function<void()> &show);
    // The user set a control since the running load began.
    bool Any() const { return !m_chosen.empty(); }

private slots:
    void Changed();

private:
    std::function<bool()> m_loading;
    std::vector<QPointer<QWidget>> m_chosen;
    bool m_showing = false;
};
