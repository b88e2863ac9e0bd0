#pragma once

#include "Services/auAutoUpgrader.h"
#include "Services/uFormCursor.h"

#include <QDialog>

#include <functional>

class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The progress window of the self-update: the current file and all files, then the completed
// state. At most one exists; it frees itself when closed. Main thread.
class TauAutoUpgraderWizardForm : public TFormBase<QDialog>
{
    Q_OBJECT
public:
    explicit TauAutoUpgraderWizardForm(const TUpgraderWizardSettings &settings, QWidget *parent = nullptr);
    ~TauAutoUpgraderWizardForm() override;

    // The open wizard, or null.
    static TauAutoUpgraderWizardForm *Instance();

    // A new file: its address and number; the current-file box gets its own caption back.
    void SetCurrentFile(const QString &address, int index, int count);
    // A failed transfer: the current-file box's caption becomes the error's message.
    void ShowError(const QString &message);
    // percent of the current file, rate in KB/s, eta in seconds (negative: not known yet).
    void ShowProgress(int percent, double rate, qint64 eta, int index, int count);
    void Finish();
    bool Finished() const { return m_finished; }
    void FinishBtnClick();
    void CancelBtnClick();
    // Closes without the question (the update was cancelled elsewhere).
    void CloseWithoutAsking();

    // The close question (message 27); true when the user confirms.
    std::function<bool()> ConfirmClose;
    // The OK button of the completed state: the update goes on.
    std::function<void()> OnFinished;
    // A confirmed close: the update is cancelled.
    std::function<void()> OnCancelled;

    QLabel *ImagePanel;
    QLabel *TitleLabel;
    QLabel *NoteLabel;
    QGroupBox *CurrentFileBox;
    QLabel *FileURLLabel;
    QLineEdit *FileURL;
    QLabel *FileSizeLabel;
    QLabel *TransferRateLabel;
    QLabel *EstimatedTimeLabel;
    QProgressBar *CurrentFileProgress;
    QGroupBox *AllFilesBox;
    QLabel *FilesCountLabel;
    QProgressBar *AllFilesProgress;
    QPushButton *CancelBtn;
    QPushButton *FinishBtn;

public slots:
    // Esc: the same question as the close box.
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void HideFileLocation();

    bool m_finished = false;
    bool m_closeAllowed = false;
};
