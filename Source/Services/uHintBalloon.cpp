/*
 * A lazily created tool-tip balloon shows a plain-text label at a screen point: above the point
 * for WhiteTop, with its top-left at the point otherwise. A single-shot timer hides it after
 * hideMs. ShowHintWithTemplate swaps a template in for one ShowHint call only.
 */
#include "Services/uHintBalloon.h"

#include <QLabel>
#include <QVBoxLayout>

THintBalloon::THintBalloon(QWidget *parent)
    : QWidget(parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus)
{
    setObjectName(QStringLiteral("HintBalloon"));
    // Together with the window flags, showing the balloon takes no focus from the window under it.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setStyleSheet(QStringLiteral("THintBalloon { background: white; border: 1px solid #A0A0A0; }"
                                 "QLabel { color: black; background: white; }"));
    setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("HintText"));
    // Hint texts may carry device names: never markup.
    m_label->setTextFormat(Qt::PlainText);
    layout->addWidget(m_label);
}

void THintBalloon::SetText(const QString &text)
{
    m_label->setText(text);
    // The size is adjusted here because ShowHint reads the new height to lift a WhiteTop balloon.
    adjustSize();
}

QString THintBalloon::Text() const
{
    return m_label->text();
}

THintComponent::THintComponent(QObject *parent) : QObject(parent)
{
    m_hideTimer.setSingleShot(true);
    connect(&m_hideTimer, &QTimer::timeout, this, [this] { HideHint(); });
}

THintComponent::~THintComponent()
{
    delete m_balloon;
}

void THintComponent::ShowHint(const QPoint &screenPos, const QString &text, int hideMs)
{
    // The balloon has no parent, so the destructor deletes it; the QPointer turns null if it goes
    // elsewhere.
    if (!m_balloon)
        m_balloon = new THintBalloon();
    m_balloon->SetText(text);
    QPoint topLeft = screenPos;
    if (m_template == HintTemplateWhiteTop)
        topLeft.ry() -= m_balloon->height();
    m_balloon->move(topLeft);
    m_balloon->show();
    m_balloon->raise();
    // Restarting the timer gives each new text its full hideMs.
    m_hideTimer.start(hideMs);
    if (OnShowHint)
        OnShowHint(text);
}

void THintComponent::HideHint()
{
    m_hideTimer.stop();
    if (m_balloon)
        m_balloon->hide();
}

bool THintComponent::HintShowing() const
{
    return m_balloon && m_balloon->isVisible();
}

void ShowHintWithTemplate(THintComponent &hint, const QPoint &screenPos, const QString &text, int hideMs,
                          const QString &templateName)
{
    const QString previous = hint.Template();
    hint.SetTemplate(templateName);
    hint.ShowHint(screenPos, text, hideMs);
    hint.SetTemplate(previous);
}
