#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

// The values the user sets on a page while a profile load reads the base. The load's records come
// later and would put the profile's values back over them, so a record of the load leaves what the
// user set since the load began as the user set it: the user's last move wins. Both wheel-base pages
// keep this one rule. GUI thread.
//
// Only what the user does counts (a slider moved by mouse, wheel or keys, a box clicked, a number
// typed or stepped, a thumb dragged), never a value the program sets: a record, a setting read
// again, a range that clamps.
class TChosenValues : public QObject
{
    Q_OBJECT

public:
    // `runningLoad`: the load running now (an id that changes with every load begun), none outside
    // a load.
    TChosenValues(std::function<std::optional<std::uint64_t>()> runningLoad, QObject *parent);

    // Follows the user's actions on each control: a QAbstractSlider's actions, a button's or a
    // group box's clicks, and for other controls their UserChanged() signal; the value is the
    // control's user property. A control it cannot follow: std::logic_error.
    void Watch(const std::vector<QWidget *> &controls);
    // The user's actions on `mover` (an angle box that sets its slider) move `control`.
    void WatchMover(QWidget *control, QWidget *mover);
    // A handler of a user's action (a "+" button) moved `control`.
    void UserMoved(QWidget *control);
    // Shows a record that a read of the base brought (`show` sets the controls). While a load runs,
    // the controls the user set since it began get the user's values back; otherwise the record is
    // shown whole.
    void ShowRecord(const std::function<void()> &show);
    // The user set a control since the running load began.
    bool Any();
    // What the user set is handed on (the load's write-back carries it).
    void Clear();

private slots:
    void Announced();

private:
    void FollowUserActions(QWidget *control, const std::function<void()> &moved);
    // Forgets a load that is no longer the running one; answers whether a load runs.
    bool Current();

    std::function<std::optional<std::uint64_t>()> m_runningLoad;
    std::optional<std::uint64_t> m_load;
    std::vector<QPointer<QWidget>> m_chosen;
    // Controls that announce the user's changes themselves, and what such a change moves.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> m_announced;
    bool m_showing = false;
};
