/*
 * Builds the modal information and confirmation dialog and runs it. The constructor lays out the
 * widgets and two timers. SetOpts chooses confirm mode, and SetSize then places the controls and
 * picks the sign by that mode and the offsets. Execute fills the texts, starts the optional
 * countdown and blocks in exec. showEvent resets the result to closed, and every way out (OK,
 * Cancel, timeout, Esc) ends the loop through done with the instance's m_result. SetOpts must come
 * before SetSize, since SetSize reads FConfirm.
 */
#include "Foundation/Widgets/fInformationDialog.h"

#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uUtils.h"
#include "Foundation/uVersion.h"

#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTimer>

namespace {

// The window frame of the original layout: its sizes counted the borders, ours are client sizes.
constexpr int FrameWidth = 16;
// These are subtracted from the layout's outer sizes to get client sizes; for example, the minimum
// height of 188 - 38 gives 150 before scaling.
constexpr int FrameHeight = 38;

} // namespace

TdlgInformation::TdlgInformation(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("dlgInformation"));
    setWindowTitle(ApplicationTitle());
    setMinimumSize(ScaleByPPI(370 - FrameWidth), ScaleByPPI(188 - FrameHeight));
    resize(ScaleByPPI(354), ScaleByPPI(150));

    // SetSize uses index 1 in confirm mode and index 0 otherwise.
    Icons = {style()->standardIcon(QStyle::SP_MessageBoxInformation),
             style()->standardIcon(QStyle::SP_MessageBoxWarning),
             style()->standardIcon(QStyle::SP_MessageBoxCritical)};

    LabelInformation = new QLabel(this);
    LabelInformation->setObjectName(QStringLiteral("LabelInformation"));
    LabelInformation->setGeometry(70, 8, 274, 81);
    LabelInformation->setAlignment(Qt::AlignCenter);
    LabelInformation->setWordWrap(true);
    LabelInformation->setTextFormat(Qt::PlainText);

    LabelVersion = new QLabel(this);
    LabelVersion->setObjectName(QStringLiteral("LabelVersion"));
    LabelVersion->move(8, 116);
    LabelVersion->setTextFormat(Qt::PlainText);

    SignImg = new QLabel(this);
    SignImg->setObjectName(QStringLiteral("SignImg"));
    SignImg->setGeometry(8, 32, 48, 48);

    btnOk = new QPushButton(QStringLiteral("&OK"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setGeometry(180, 113, 75, 25);
    connect(btnOk, &QPushButton::clicked, this, &TdlgInformation::btnOkClick);

    btnCancel = new QPushButton(QStringLiteral("&Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(270, 113, 75, 25);
    connect(btnCancel, &QPushButton::clicked, this, &TdlgInformation::btnCancelClick);

    TimerAutoClose = new QTimer(this);
    TimerAutoClose->setObjectName(QStringLiteral("TimerAutoClose"));
    TimerAutoClose->setInterval(1000);
    TimerAutoClose->setSingleShot(true);
    // When the countdown runs out, the dialog ends as if OK had been clicked, which gives 100.
    connect(TimerAutoClose, &QTimer::timeout, this, &TdlgInformation::btnOkClick);

    TimerCounter = new QTimer(this);
    TimerCounter->setObjectName(QStringLiteral("TimerCounter"));
    TimerCounter->setInterval(1000);
    connect(TimerCounter, &QTimer::timeout, this, &TdlgInformation::TimerCounterTimer);

    // Lays out the controls for the default information mode; a later SetSize call lays them out
    // again.
    SetSize(0, 0, false);
    ApplyThemeCursor(this);
}

void TdlgInformation::SetOpts(bool Opt)
{
    FConfirm = Opt;
}

// The offsets grow the message label and push the lower row down and right; for example, HOffset
// 20 puts the buttons at ScaleByPPI(132) and makes the label 100 high before scaling.
void TdlgInformation::SetSize(int HOffset, int WOffset, bool AlignLeft)
{
    LabelInformation->resize(ScaleByPPI(270 + WOffset), ScaleByPPI(80 + HOffset));
    LabelVersion->move(LabelVersion->x(), ScaleByPPI(120 + HOffset));
    btnOk->move(btnOk->x(), ScaleByPPI(112 + HOffset));
    if (FConfirm) {
        btnCancel->move(ScaleByPPI(270 + WOffset), ScaleByPPI(112 + HOffset));
        btnOk->move(ScaleByPPI(180 + WOffset), btnOk->y());
        btnCancel->setVisible(true);
        SignImg->setPixmap(Icons[1].pixmap(48, 48));
    } else {
        btnOk->move(ScaleByPPI(270 + WOffset), btnOk->y());
        btnCancel->setVisible(false);
        SignImg->setPixmap(Icons[0].pixmap(48, 48));
    }
    resize(ScaleByPPI(360 + WOffset - FrameWidth), ScaleByPPI(175 + HOffset - FrameHeight));
    if (AlignLeft) {
        LabelInformation->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        LabelInformation->move(ScaleByPPI(70), LabelInformation->y());
    } else {
        LabelInformation->setAlignment(Qt::AlignCenter);
    }
}

int TdlgInformation::Execute(const QString &Information, const QString &Detail, int Timer)
{
    LabelInformation->setText(Information);
    LabelVersion->setText(QStringLiteral("v") + Detail);
    LabelVersion->adjustSize();
    // Both timers start only for a positive Timer. With Timer 3, the button reads OK[2] after one
    // second and OK[1] after two, and the auto-close fires at three seconds.
    if (Timer > 0) {
        TimerAutoClose->setInterval(Timer * 1000);
        TimerAutoClose->start();
        m_countdown = Timer;
        TimerCounter->start();
    }
    exec();
    // The timers are stopped after the loop, so a dialog closed before the countdown ends gets no
    // late timeout in a later Execute.
    TimerAutoClose->stop();
    TimerCounter->stop();
    return m_result;
}

void TdlgInformation::showEvent(QShowEvent *event)
{
    btnOk->setText(QStringLiteral("OK"));
    // Because this runs on each show, a reused dialog starts from -1, not from its last answer.
    m_result = DialogResultClosed;
    QDialog::showEvent(event);
}

void TdlgInformation::reject()
{
    // Esc and the window's close keep the result set on show (-1).
    done(m_result);
}

void TdlgInformation::btnOkClick()
{
    m_result = DialogResultOk;
    done(m_result);
}

void TdlgInformation::btnCancelClick()
{
    m_result = DialogResultCancel;
    done(m_result);
}

void TdlgInformation::TimerCounterTimer()
{
    // Each tick lowers the count before showing it, so the starting value never appears on the
    // button.
    m_countdown = m_countdown - 1;
    btnOk->setText(QStringLiteral("OK[%1]").arg(m_countdown));
}

// Timer 0 means no countdown; the detail line shows the program's file version.
void ShowInfoDialog(const QString &Text, int HOffset, int WOffset, bool AlignLeft)
{
    TdlgInformation dlg;
    dlg.SetSize(HOffset, WOffset, AlignLeft);
    dlg.Execute(Text, GetFileVersion(), 0);
}

// SetOpts runs before SetSize so the layout gets the warning sign and the Cancel button; the
// result is 100, 101 or -1.
int ConfirmDialog(const QString &Text, int HOffset, int WOffset, bool AlignLeft)
{
    TdlgInformation dlg;
    dlg.SetOpts(true);
    dlg.SetSize(HOffset, WOffset, AlignLeft);
    return dlg.Execute(Text, GetFileVersion(), 0);
}
