/*
 * Ties each attached log window to its owner through event filters: Attach filters the log window
 * itself, Autorun later filters each window's owner once, and the filter turns an owner's move or
 * resize into an animated slide of its log windows (Dock) and a show into a KeepOnScreen check.
 * Screens are watched from construction, so a change of a screen's available area re-fits the
 * visible owners on it. Autorun reads each window's parent when it runs, so a window without an
 * owner at that moment never docks.
 */
#include "Services/AQPStickyTools.h"

#include "Services/fLogWindow.h"
#include "Services/uWindowPlacement.h"

#include <QEasingCurve>
#include <QEvent>
#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>

#include <algorithm>

TAQPStickyTools::TAQPStickyTools(QObject *parent) : QObject(parent)
{
    // Without a GUI application no screens are watched; attaching and docking do not depend on
    // this.
    if (qGuiApp == nullptr)
        return;
    for (QScreen *screen : QGuiApplication::screens())
        WatchScreen(screen);
    // WatchScreen ignores a screen already in the set, so screens present now and added later are
    // each connected once.
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen *screen) { WatchScreen(screen); });
}

void TAQPStickyTools::WatchScreen(QScreen *screen)
{
    if (screen == nullptr || m_screens.contains(screen))
        return;
    m_screens.insert(screen);
    connect(screen, &QScreen::availableGeometryChanged, this, [this, screen] { ScreenAreaChanged(screen); });
    // A destroyed screen leaves the set; Qt drops its connections because it is their sender.
    connect(screen, &QObject::destroyed, this, [this, screen] { m_screens.remove(screen); });
}

void TAQPStickyTools::Attach(TFormLog *window)
{
    if (window == nullptr)
        return;
    // A window already in the work set is neither added again nor filtered twice.
    for (const Docked &d : m_work)
        if (d.window == window)
            return;
    // The animation starts null; Dock creates it on the first slide.
    m_work.push_back(Docked{window, nullptr});
    // Its showing may need room on the screen.
    window->installEventFilter(this);
}

void TAQPStickyTools::Autorun()
{
    for (const Docked &d : m_work) {
        // A destroyed window's entry stays in the vector with a null pointer and is skipped here
        // and in the other loops.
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

bool TAQPStickyTools::KeepOnScreen(QWidget *owner)
{
    const QScreen *screen = owner ? owner->screen() : nullptr;
    if (screen == nullptr)
        return false;
    // With several shown log windows the widest one decides the room needed.
    QSize logFrame;
    for (const Docked &d : m_work)
        if (d.window && d.window->parentWidget() == owner && d.window->isVisible() &&
            d.window->frameGeometry().width() > logFrame.width())
            logFrame = d.window->frameGeometry().size();
    const QRect frame = owner->frameGeometry();
    const QPoint place = WindowPlacement::KeepPairOnArea(frame, logFrame, screen->availableGeometry());
    // An unchanged top-left means the pair already fits: no move, so no Move event and no docking
    // from here.
    if (place == frame.topLeft())
        return false;
    // The move raises a Move event that the filter turns into a Dock of each of the owner's log
    // windows.
    owner->move(place);
    return true;
}

void TAQPStickyTools::ScreenAreaChanged(QScreen *screen)
{
    for (QObject *o : std::as_const(m_listening)) {
        auto *owner = qobject_cast<QWidget *>(o);
        if (owner == nullptr || !owner->isVisible() || owner->screen() != screen)
            continue;
        // A move docks the log windows itself; otherwise they may still have to come back on screen.
        if (!KeepOnScreen(owner))
            for (Docked &d : m_work)
                if (d.window && d.window->parentWidget() == owner && d.window->isVisible())
                    Dock(d);
    }
}

bool TAQPStickyTools::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
        for (Docked &d : m_work)
            if (d.window && d.window->parentWidget() == watched)
                Dock(d);
        break;
    case QEvent::Show:
        if (m_listening.contains(watched)) {
            // Only widgets are put into m_listening by Autorun, so the cast holds.
            KeepOnScreen(static_cast<QWidget *>(watched));
        } else if (auto *window = qobject_cast<TFormLog *>(watched)) {
            // An owner not shown yet takes its place when it shows.
            QWidget *owner = window->parentWidget();
            if (owner && owner->isVisible() && m_listening.contains(owner))
                KeepOnScreen(owner);
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void TAQPStickyTools::Dock(Docked &docked)
{
    TFormLog *window = docked.window;
    // The place depends only on the owner's bounds, so a resize moves the target too.
    window->UpdateRelOwnerPos();
    const QPoint target = window->TargetPos();
    // One animation per window, a child of the window, is reused; stopping it and restarting from
    // the current position lets the latest target win.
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
