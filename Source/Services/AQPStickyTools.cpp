#include "Services/AQPStickyTools.h"

#include "Services/fLogWindow.h"

#include <QEasingCurve>
#include <QEvent>
#include <QPropertyAnimation>

TAQPStickyTools::TAQPStickyTools(QObject *parent) : QObject(parent) {}

void TAQPStickyTools::Attach(TFormLog *window)
{
    if (window == nullptr)
        return;
    for (const Docked &d : m_work)
        if (d.window == window)
            return;
    m_work.push_back(Docked{window, nullptr});
}

void TAQPStickyTools::Autorun()
{
    for (const Docked &d : m_work) {
        if (!d.window)
            continue;
        QWidget *owner = d.window->parentWidget();
        if (owner == nullptr || m_listening.contains(owner))
            continue;
        owner->installEventFilter(this);
        m_listening.insert(owner);
        connect(owner, &QObject::destroyed, this, [this, owner] { m_listening.remove(owner); });
    }
}

QPropertyAnimation *TAQPStickyTools::Animation(const TFormLog *window) const
{
    for (const Docked &d : m_work)
        if (d.window == window)
            return d.animation;
    return nullptr;
}

bool TAQPStickyTools::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize) {
        for (Docked &d : m_work)
            if (d.window && d.window->parentWidget() == watched)
                Dock(d);
    }
    return QObject::eventFilter(watched, event);
}

void TAQPStickyTools::Dock(Docked &docked)
{
    TFormLog *window = docked.window;
    // The place depends only on the owner's bounds, so a resize moves the target too.
    window->UpdateRelOwnerPos();
    const QPoint target = window->TargetPos();
    if (docked.animation)
        docked.animation->stop();
    else
        docked.animation = new QPropertyAnimation(window, "pos", window);
    QPropertyAnimation *anim = docked.animation;
    anim->setDuration(m_durationMs);
    anim->setEasingCurve(QEasingCurve::InElastic);
    anim->setStartValue(window->pos());
    anim->setEndValue(target);
    anim->start();
}
