/*
 * Builds and drives the self-update's progress dialog: a fixed 461×257 layout with a drawn
 * picture, a box for the current file, a box for all files, and Cancel and Finish buttons, all
 * texts taken from the upgrader's message catalogue. While files transfer, the owner feeds it
 * through SetCurrentFile, ShowProgress and ShowError, then calls Finish to switch to the completed
 * state. A function-local pointer records the latest wizard for Instance and becomes null when
 * that wizard is destroyed. Every user close goes through closeEvent, which asks ConfirmClose and
 * reports a confirmed close through OnCancelled. CloseWithoutAsking, and with it the Finish
 * button, skips the question.
 */
#include "Services/auAutoUpgraderWizard.h"

#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Services/auAutoUpgraderTexts.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

namespace {

// Holds the most recently constructed wizard; being a QPointer, it becomes null by itself once
// that widget is destroyed.
QPointer<TauAutoUpgraderWizardForm> &OpenWizard()
{
    static QPointer<TauAutoUpgraderWizardForm> wizard;
    return wizard;
}

// Creates a named child label at a fixed geometry; the plain-text format shows catalogue messages
// and addresses literally, never as rich text.
QLabel *label(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setTextFormat(Qt::PlainText);
    l->setGeometry(geometry);
    return l;
}

// Bars run 0..100 to take the percentages ShowProgress passes, with Qt's own percentage text
// hidden.
QProgressBar *bar(QWidget *parent, const char *name, const QRect &geometry)
{
    auto *b = new QProgressBar(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setRange(0, 100);
    b->setValue(0);
    b->setTextVisible(false);
    b->setGeometry(geometry);
    return b;
}

// The left panel's picture: a download arrow over a dark gradient.
QPixmap WizardPicture(const QSize &size)
{
    // The gradient fills the whole pixmap, so its uninitialised contents never show.
    QPixmap pixmap(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, size.height());
    g.setColorAt(0, QColor(0x2b, 0x3a, 0x55));
    g.setColorAt(1, QColor(0x0f, 0x14, 0x1e));
    p.fillRect(pixmap.rect(), g);
    // Shapes are placed from the centre column, 30% of the way down. For the 102×204 panel cx is
    // 51 and top about 61.2, giving a 24-wide shaft down to top+40, a 56-wide head ending at
    // top+70 and a 60×6 bar at top+80.
    const qreal cx = size.width() / 2.0;
    const qreal top = size.height() * 0.3;
    QPainterPath arrow;
    arrow.moveTo(cx - 12, top);
    arrow.lineTo(cx + 12, top);
    arrow.lineTo(cx + 12, top + 40);
    arrow.lineTo(cx + 28, top + 40);
    arrow.lineTo(cx, top + 70);
    arrow.lineTo(cx - 28, top + 40);
    arrow.lineTo(cx - 12, top + 40);
    arrow.closeSubpath();
    p.fillPath(arrow, QColor(0xe0, 0x8a, 0x1e));
    p.fillRect(QRectF(cx - 30, top + 80, 60, 6), QColor(0xe0, 0x8a, 0x1e));
    return pixmap;
}

} // namespace

TauAutoUpgraderWizardForm::TauAutoUpgraderWizardForm(const TUpgraderWizardSettings &settings, QWidget *parent)
    : TFormBase<QDialog>(parent)
{
    setObjectName(QStringLiteral("auAutoUpgraderWizardForm"));
    // The dialog deletes itself once a close is accepted, and its destructor then ends the
    // registration in OpenWizard.
    setAttribute(Qt::WA_DeleteOnClose);
    Qt::WindowFlags flags =
        Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (settings.StayOnTop) {
        flags |= Qt::WindowStaysOnTopHint;
        // Kept on top but shown without being activated, so appearing does not take focus from the
        // active window.
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
    setWindowFlags(flags);
    setModal(false);
    setFixedSize(461, 257);
    QFont font(QStringLiteral("Arial"));
    font.setPixelSize(13);
    setFont(font);

    ImagePanel = label(this, "ImagePanel", QRect(8, 8, 102, 204));
    ImagePanel->setPixmap(WizardPicture(ImagePanel->size()));

    TitleLabel = label(this, "TitleLabel", QRect(120, 8, 333, 18));
    QFont titleFont(QStringLiteral("Arial"));
    titleFont.setPixelSize(14);
    titleFont.setBold(true);
    titleFont.setItalic(true);
    TitleLabel->setFont(titleFont);
    NoteLabel = label(this, "NoteLabel", QRect(120, 28, 333, 20));
    NoteLabel->setWordWrap(true);

    CurrentFileBox = new QGroupBox(this);
    CurrentFileBox->setObjectName(QStringLiteral("CurrentFileBox"));
    CurrentFileBox->setGeometry(120, 52, 333, 118);
    FileURLLabel = label(CurrentFileBox, "FileURLLabel", QRect(8, 16, 317, 16));
    FileURL = new QLineEdit(CurrentFileBox);
    FileURL->setObjectName(QStringLiteral("FileURL"));
    FileURL->setGeometry(8, 32, 317, 18);
    FileURL->setFrame(false);
    FileURL->setReadOnly(true); // the address can be selected and copied, not edited
    QFont urlFont(QStringLiteral("Arial"));
    urlFont.setPixelSize(15);
    FileURL->setFont(urlFont);
    QPalette urlPalette = FileURL->palette();
    urlPalette.setColor(QPalette::Text, urlPalette.color(QPalette::Highlight));
    FileURL->setPalette(urlPalette);
    FileSizeLabel = label(CurrentFileBox, "FileSizeLabel", QRect(8, 54, 317, 14));
    TransferRateLabel = label(CurrentFileBox, "TransferRateLabel", QRect(8, 68, 317, 14));
    EstimatedTimeLabel = label(CurrentFileBox, "EstimatedTimeLabel", QRect(8, 82, 317, 14));
    CurrentFileProgress = bar(CurrentFileBox, "CurrentFileProgress", QRect(8, 100, 317, 12));

    AllFilesBox = new QGroupBox(this);
    AllFilesBox->setObjectName(QStringLiteral("AllFilesBox"));
    AllFilesBox->setGeometry(120, 172, 333, 50);
    FilesCountLabel = label(AllFilesBox, "FilesCountLabel", QRect(8, 20, 317, 14));
    AllFilesProgress = bar(AllFilesBox, "AllFilesProgress", QRect(8, 36, 317, 10));

    CancelBtn = new QPushButton(this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setGeometry(290, 226, 78, 24);
    FinishBtn = new QPushButton(this);
    FinishBtn->setObjectName(QStringLiteral("FinishBtn"));
    FinishBtn->setGeometry(374, 226, 79, 24);
    FinishBtn->setEnabled(false);
    // Clicks run through CatchAndLog, so an exception from a handler is caught and logged under
    // the handler's name.
    connect(CancelBtn, &QPushButton::clicked, this,
            [this] { CatchAndLog("CancelBtnClick", [this] { CancelBtnClick(); }); });
    connect(FinishBtn, &QPushButton::clicked, this,
            [this] { CatchAndLog("FinishBtnClick", [this] { FinishBtnClick(); }); });

    if (settings.HideFileLocation)
        HideFileLocation();

    // Until a progress step brings a known eta, the time line shows message 22, the same text
    // ShowProgress uses for a negative eta.
    EstimatedTimeLabel->setText(UpgraderMessage(22));
    setWindowTitle(QStringLiteral("Update Wizard"));
    TitleLabel->setText(UpgraderMessage(1));
    // Captions are padded with a space on each side; SetCurrentFile rebuilds the current-file
    // caption the same way after ShowError replaced it.
    CurrentFileBox->setTitle(u' ' + UpgraderMessage(3) + u' ');
    AllFilesBox->setTitle(u' ' + UpgraderMessage(4) + u' ');
    FileURLLabel->setText(UpgraderMessage(5));
    FinishBtn->setText(UpgraderMessage(18));
    CancelBtn->setText(UpgraderMessage(17));

    // Registered last, replacing whichever wizard was recorded before.
    CenterWindow(this);
    OpenWizard() = this;
}

TauAutoUpgraderWizardForm::~TauAutoUpgraderWizardForm()
{
    // Cleared only while this is still the recorded wizard, so destroying an older one leaves a
    // newer registration intact.
    if (OpenWizard() == this)
        OpenWizard() = nullptr;
}

TauAutoUpgraderWizardForm *TauAutoUpgraderWizardForm::Instance()
{
    return OpenWizard().data();
}

void TauAutoUpgraderWizardForm::HideFileLocation()
{
    FileURL->hide();
    FileURLLabel->hide();
    // With the address row hidden, the rows move up: file size from 54 to 16, transfer rate to 21,
    // estimated time to 41 and the bar to 61. The box then moves 10 down to 62 and shrinks by 20
    // to 98 high.
    FileSizeLabel->move(FileSizeLabel->x(), FileURLLabel->y());
    TransferRateLabel->move(TransferRateLabel->x(), FileSizeLabel->y() + 5);
    EstimatedTimeLabel->move(EstimatedTimeLabel->x(), TransferRateLabel->y() + 20);
    CurrentFileProgress->move(CurrentFileProgress->x(), EstimatedTimeLabel->y() + 20);
    CurrentFileBox->setGeometry(CurrentFileBox->x(), CurrentFileBox->y() + 10, CurrentFileBox->width(),
                                CurrentFileBox->height() - 20);
}

void TauAutoUpgraderWizardForm::SetCurrentFile(const QString &address, int index, int count)
{
    // Restores the caption that an earlier ShowError may have replaced.
    CurrentFileBox->setTitle(u' ' + UpgraderMessage(3) + u' ');
    FileURL->setText(address);
    // index is zero-based, so message 9 receives index+1 and count.
    FilesCountLabel->setText(UpgraderFormat(9, index + 1, count));
}

void TauAutoUpgraderWizardForm::ShowError(const QString &message)
{
    CurrentFileBox->setTitle(u' ' + message + u' ');
}

void TauAutoUpgraderWizardForm::ShowProgress(int percent, double rate, qint64 eta, int index, int count)
{
    CurrentFileProgress->setValue(percent);
    // The overall bar comes from UpdateInfo::AllFilesPercent, given the current percentage and the
    // file's position.
    AllFilesProgress->setValue(UpdateInfo::AllFilesPercent(percent, index, count));
    TransferRateLabel->setText(UpgraderFormat(7, rate));
    if (eta < 0) {
        EstimatedTimeLabel->setText(UpgraderMessage(22));
        return;
    }
    // Capped at 359999999 s before narrowing to int, which keeps the hours at most 99999
    // (99999:59:59). Example: an eta of 3725 shows 1 hour, 2 minutes and 5 seconds.
    const int s = int(std::min<qint64>(eta, 359999999));
    EstimatedTimeLabel->setText(UpgraderFormat(8, s / 3600, (s / 60) % 60, s % 60));
}

void TauAutoUpgraderWizardForm::Finish()
{
    // Finished() reports this flag; the close question still applies in this state.
    m_finished = true;
    TitleLabel->setText(UpgraderMessage(2));
    // Message 10's %s takes UTF-8, so the title goes through qUtf8Printable, whose buffer lives
    // until the end of this statement.
    NoteLabel->setText(UpgraderFormat(10, qUtf8Printable(ApplicationTitle())));
    // adjustSize lets the word-wrapped note grow past its 20-pixel height now that the boxes below
    // are hidden.
    NoteLabel->adjustSize();
    CurrentFileBox->hide();
    AllFilesBox->hide();
    // Only the Finish button stays usable; the window's close box still goes through the question.
    CancelBtn->setEnabled(false);
    FinishBtn->setText(UpgraderMessage(16));
    FinishBtn->setEnabled(true);
}

void TauAutoUpgraderWizardForm::FinishBtnClick()
{
    // The callback is copied before the form is closed and queued for deletion, and it is this
    // copy that runs afterwards.
    const auto finished = OnFinished;
    CloseWithoutAsking();
    if (finished)
        finished();
}

void TauAutoUpgraderWizardForm::CancelBtnClick()
{
    // close() rather than reject(), so the click meets the same closeEvent question as the close
    // box.
    close();
}

void TauAutoUpgraderWizardForm::reject()
{
    // QDialog's own reject would hide the dialog through done() without a close event, skipping
    // both the question and the delete-on-close.
    close();
}

void TauAutoUpgraderWizardForm::CloseWithoutAsking()
{
    // Set first so closeEvent accepts without asking and without calling OnCancelled.
    m_closeAllowed = true;
    close();
    // A wizard that was never shown gets no close of its own.
    deleteLater();
}

void TauAutoUpgraderWizardForm::closeEvent(QCloseEvent *event)
{
    // A close already allowed, by CloseWithoutAsking or an earlier confirmation, passes straight
    // through.
    if (m_closeAllowed) {
        event->accept();
        return;
    }
    // Asked also in the completed state: closing there cancels the update too.
    if (!ConfirmClose || !ConfirmClose()) {
        // With no ConfirmClose handler set, or with a declined answer, the window stays open.
        event->ignore();
        return;
    }
    // Remembered so any further close event is not asked again; OnCancelled runs only after the
    // event is accepted.
    m_closeAllowed = true;
    event->accept();
    if (OnCancelled)
        OnCancelled();
}
