#include "Pages/uChosenValues.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QScopeGuard>

#include <algorithm>
#include <stdexcept>
#include <utility>

TChosenValues::TChosenValues(std::function<bool()> loading, QObject *parent)
    : QObject(parent), m_loading(std::move(loading))
{}

void TChosenValues::Watch(const std::vector<QWidget *> &controls)
{
    const QMetaMethod changed = metaObject()->method(metaObject()->indexOfSlot("Changed()"));
    for (QWidget *control : controls) {
        const QMetaProperty value = control->metaObject()->userProperty();
        if (!value.isValid() || !value.hasNotifySignal())
            throw std::logic_error("TChosenValues: " + control->objectName().toStdString() +
                                   " has no user property that announces its changes");
        connect(control, value.notifySignal(), this, changed);
    }
}

void TChosenValues::Clear()
{
    m_chosen.clear();
}

void TChosenValues::Changed()
{
    // A value set by a record is the base's, and one set outside a load is just the page's.
    if (m_showing || !m_loading())
        return;
    auto *control = qobject_cast<QWidget *>(sender());
    if (control && std::find(m_chosen.begin(), m_chosen.end(), control) == m_chosen.end())
        m_chosen.emplace_back(control);
}

void TChosenValues::ShowRecord(const std::function<void()> &show)
{
    if (!m_loading())
        Clear();
    std::vector<std::pair<QWidget *, QVariant>> kept;
    for (const QPointer<QWidget> &control : m_chosen)
        if (control)
            kept.emplace_back(control, control->metaObject()->userProperty().read(control));
    m_showing = true;
    const auto done = qScopeGuard([this] { m_showing = false; });
    show();
    for (const auto &[control, value] : kept)
        control->metaObject()->userProperty().write(control, value);
}
