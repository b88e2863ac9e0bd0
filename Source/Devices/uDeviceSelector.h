#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The model of a page's device selector: a drop-down whose item 0 is the page's placeholder.
// GUI thread only; the device page (Pages/uDevicePage) shows it in a QComboBox.
class TDeviceSelector : public QObject
{
    Q_OBJECT

public:
    explicit TDeviceSelector(QObject *parent = nullptr) : QObject(parent) {}

    QStringList Items() const { return m_items; }
    // Replaces the items; the selected text stays selected when it is still there, else -1.
    void SetItems(const QStringList &items);
    int Count() const { return static_cast<int>(m_items.size()); }
    int ItemIndex() const { return m_index; }
    void SetItemIndex(int index); // out of range: -1
    QString Text() const;         // the selected item, "" for none
    int IndexOf(const QString &name) const { return static_cast<int>(m_items.indexOf(name)); }
    void Add(const QString &name);
    void Delete(int index); // deleting the selected item leaves none selected
    bool Enabled() const { return m_enabled; }
    void SetEnabled(bool enabled);

    // A user picked an item (the widget's `activated`); ItemIndex is already updated.
    void UserSelect(int index);

signals:
    void ItemsChanged();
    void ItemIndexChanged(int index);
    void EnabledChanged(bool enabled);
    void Activated(int index);

private:
    QStringList m_items;
    int m_index = -1;
    bool m_enabled = true;
};
