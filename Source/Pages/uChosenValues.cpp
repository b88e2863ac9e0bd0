/*
 * Remembers which watched controls the user changed while a profile load runs, and puts their
 * values back after a record of that load is shown. Watch and WatchMover hook each control's
 * user-action signal (a slider action, a button or group box click, or a UserChanged() signal
 * routed through Announced) to UserMoved. UserMoved adds the control to m_chosen only when no
 * record is being shown and a load runs. Current compares the callback's load id with the one
 * remembered and empties m_chosen when they differ, so UserMoved, Any and ShowRecord all re-sync
 * first. ShowRecord reads the chosen controls' user properties, runs `show` with m_showing set,
 * then writes the saved values back.
 */
#include "Pages/uChosenValues.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QGroupBox>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QScopeGuard>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// Throws when the user property is missing or read-only. WatchMover calls it up front, so a
// control whose value ShowRecord could not save and restore is refused as soon as it is watched.
QMetaProperty ValueOf(const QWidget *control)
{
    const QMetaProperty value = control->metaObject()->userProperty();
    if (!value.isValid() || !value.isWritable())
        throw std::logic_error("TChosenValues: " + control->objectName().toStdString() +
                               " has no writable user property");
    return value;
}

} // namespace

TChosenValues::TChosenValues(std::function<std::optional<std::uint64_t>()> runningLoad, QObject *parent)
    : QObject(parent), m_runningLoad(std::move(runningLoad))
{}

void TChosenValues::Watch(const std::vector<QWidget *> &controls)
{
    for (QWidget *control : controls)
        WatchMover(control, control);
}

void TChosenValues::WatchMover(QWidget *control, QWidget *mover)
{
    ValueOf(control);
    // The target is held as a QPointer, so a control deleted after it was watched is skipped when
    // its mover fires later.
    FollowUserActions(mover, [this, target = QPointer<QWidget>(control)] {
        if (target)
            UserMoved(target);
    });
}

void TChosenValues::FollowUserActions(QWidget *control, const std::function<void()> &moved)
{
    if (auto *slider = qobject_cast<QAbstractSlider *>(control)) {
        // Raised for the user's drags, clicks on the groove, wheel and keys (also while held), before
        // the value follows the position: a change is coming when the two differ.
        connect(slider, &QAbstractSlider::actionTriggered, this, [slider, moved](int) {
            if (slider->sliderPosition() != slider->value())
                moved();
        });
    } else if (auto *group = qobject_cast<QGroupBox *>(control)) {
        connect(group, &QGroupBox::clicked, this, moved);
    } else if (auto *button = qobject_cast<QAbstractButton *>(control)) {
        connect(button, &QAbstractButton::clicked, this, moved);
    } else {
        // A control's own announcement of the user's changes (spin edits, range sliders).
        const int userChanged = control->metaObject()->indexOfSignal("UserChanged()");
        if (userChanged < 0)
            throw std::logic_error("TChosenValues: " + control->objectName().toStdString() +
                                   " does not tell the user's changes from the program's");
        // The entry lets Announced find this control's closure through sender(). The connection is
        // made through QMetaMethod because UserChanged() is found by name, not as a typed signal.
        m_announced.emplace_back(control, moved);
        connect(control, control->metaObject()->method(userChanged), this,
                metaObject()->method(metaObject()->indexOfSlot("Announced()")));
    }
}

void TChosenValues::Announced()
{
    for (const auto &[control, moved] : m_announced)
        if (control == sender())
            moved();
}

void TChosenValues::UserMoved(QWidget *control)
{
    // A value set while a record shows is the base's, and one set outside a load just the page's.
    if (m_showing || !Current())
        return;
    // Each control is listed once, however often the user moves it, so ShowRecord saves and
    // restores it once.
    if (std::find(m_chosen.begin(), m_chosen.end(), control) == m_chosen.end())
        m_chosen.emplace_back(control);
}

bool TChosenValues::Current()
{
    const std::optional<std::uint64_t> load = m_runningLoad();
    // Example: load 7 runs and m_chosen holds {A}; load 8 begins, so the list is emptied and
    // m_load becomes 8. When no load runs (nullopt), the list is emptied the same way and false is
    // returned.
    if (load != m_load) {
        m_chosen.clear();
        m_load = load;
    }
    return load.has_value();
}

bool TChosenValues::Any()
{
    Current();
    return !m_chosen.empty();
}

void TChosenValues::Clear()
{
    m_chosen.clear();
}

void TChosenValues::ShowRecord(const std::function<void()> &show)
{
    Current();
    std::vector<std::pair<QWidget *, QVariant>> kept;
    for (const QPointer<QWidget> &control : m_chosen)
        if (control)
            kept.emplace_back(control, ValueOf(control).read(control));
    m_showing = true;
    // The guard clears m_showing even when `show` throws, so later user moves are not ignored.
    const auto done = qScopeGuard([this] { m_showing = false; });
    show();
    for (const auto &[control, value] : kept)
        ValueOf(control).write(control, value);
}
