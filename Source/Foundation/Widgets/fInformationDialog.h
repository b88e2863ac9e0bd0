#pragma once

#include <QDialog>
#include <QIcon>
#include <QList>

class QLabel;
class QPushButton;
class QTimer;

// Dialog results.
inline constexpr int DialogResultOk = 100;
inline constexpr int DialogResultCancel = 101;
inline constexpr int DialogResultClosed = -1;

// The modal information and confirmation dialog: a message, a detail line ("v" + Detail), a sign
// and OK (100) / Cancel (101); Esc or closing the window gives -1. With a timer it counts down on
// the OK button ("OK[2]", "OK[1]") and then confirms by itself. Result and countdown belong to the
// instance, so a dialog opened inside another's modal loop cannot change the outer result.
class TdlgInformation : public QDialog
{
    Q_OBJECT
public:
    explicit TdlgInformation(QWidget *owner = nullptr);

    // Timer in seconds; 0 = no countdown. Answers the dialog result.
    int Execute(const QString &Information, const QString &Detail, int Timer);
    void SetSize(int HOffset, int WOffset, bool AlignLeft);
    void SetOpts(bool Opt);
    int Result() const { return m_result; }

    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void btnOkClick();
    void btnCancelClick();
    void TimerCounterTimer();

    bool FConfirm = false;
    int m_result = DialogResultClosed;
    int m_countdown = 0;
    QList<QIcon> Icons; // 0 information, 1 warning, 2 error
    QLabel *LabelInformation;
    QLabel *LabelVersion;
    QLabel *SignImg;
    QPushButton *btnOk;
    QPushButton *btnCancel;
    QTimer *TimerAutoClose;
    QTimer *TimerCounter;
};

// An information dialog with the program's version as detail line; the result is dropped.
void ShowInfoDialog(const QString &Text, int HOffset = 0, int WOffset = 0, bool AlignLeft = false);
// A confirmation dialog (warning sign, OK and Cancel); 100 = confirmed.
int ConfirmDialog(const QString &Text, int HOffset = 0, int WOffset = 0, bool AlignLeft = false);
