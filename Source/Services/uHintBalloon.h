#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

class QLabel;

// The application's hint balloons: a small white frameless tip. The template says where the
// balloon sits against the point it is shown at: "WhiteTop" above it (track-bar position tips),
// "WhiteBottom" below it (range selectors, progress bars, group-box icons).
inline const QString HintTemplateWhiteTop = QStringLiteral("WhiteTop");
inline const QString HintTemplateWhiteBottom = QStringLiteral("WhiteBottom");

class THintBalloon : public QWidget
{
    Q_OBJECT
public:
    explicit THintBalloon(QWidget *parent = nullptr);
    void SetText(const QString &text);
    QString Text() const;

private:
    QLabel *m_label = nullptr;
};

// The application-wide hint component: one balloon, the current template, and a hook that sees
// every text shown.
class THintComponent : public QObject
{
    Q_OBJECT
public:
    explicit THintComponent(QObject *parent = nullptr);
    ~THintComponent() override;

    QString Template() const { return m_template; }
    void SetTemplate(const QString &name) { m_template = name; }
    // Shows text at a screen point for hideMs milliseconds, placed by the current template.
    void ShowHint(const QPoint &screenPos, const QString &text, int hideMs);
    void HideHint();

    THintBalloon *Balloon() const { return m_balloon; }
    bool HintShowing() const;
    int HideTimeMs() const { return m_hideTimer.interval(); }
    // Runs for every text shown (the main window sends it to the debugger output).
    std::function<void(const QString &)> OnShowHint;

private:
    QString m_template = HintTemplateWhiteBottom;
    QPointer<THintBalloon> m_balloon;
    QTimer m_hideTimer;
};

// Shows text with the given template, then puts the component's own template back.
void ShowHintWithTemplate(THintComponent &hint, const QPoint &screenPos, const QString &text, int hideMs,
                          const QString &templateName);
