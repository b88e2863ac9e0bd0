/*
 * Tests for the upgrader's translated message table, its language choice by locale, the all-files
 * percentage and the update wizard form. The text tests read ids as one block per language:
 * English at 61000 and German at 61100, each message at its block's base plus its index. The
 * wizard tests build each form through a fixture that counts the close questions and the cancel
 * and finish callbacks. The fixture's TearDown deletes whatever instance is left, so a test may
 * close its wizard or leave it open.
 */
#include "Services/auAutoUpgrader.h"
#include "Services/auAutoUpgraderTexts.h"
#include "Services/auAutoUpgraderWizard.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include "support/ProcessUntil.h"

#include <gtest/gtest.h>

namespace {

// Keeps the language of one test from leaking into the next.
struct LanguageGuard
{
    // The destructor sets English whatever language was set before, so tests that use no guard
    // always start from English.
    explicit LanguageGuard(int language) { SetUpgraderLanguage(language); }
    ~LanguageGuard() { SetUpgraderLanguage(UpgraderLang::English); }
};

// Returns the specifiers in the order they appear, so two texts with the same formats in another
// order compare unequal.
QStringList formatSpecifiers(const QString &text)
{
    // Only digits and dots may sit between the percent sign and d, f or s, so a specifier such as
    // "%ld" or "%x" is not captured.
    static const QRegularExpression spec(QStringLiteral("%[.0-9]*[dfs]"));
    QStringList found;
    for (auto it = spec.globalMatch(text); it.hasNext();)
        found << it.next().captured();
    return found;
}

} // namespace

TEST(UpgraderTexts, IdentifiersFollowTheBlocksOfFifty)
{
    // Index 24 of the English block lands at 61024, and index 0 of the German block at 61100.
    EXPECT_EQ(UpgraderMessageId(UpgraderLang::English, 24), 61024);
    EXPECT_EQ(UpgraderMessageId(UpgraderLang::German, 0), 61100);
    EXPECT_EQ(UpgraderString(61024), QStringLiteral("You are using the latest version already."));
    EXPECT_EQ(UpgraderString(61100 + 17), QStringLiteral("&Abbrechen"));
    EXPECT_TRUE(UpgraderString(61000 + 50 * 27).isEmpty()); // Norwegian has no block
    // An id below the first block reads as empty.
    EXPECT_TRUE(UpgraderString(60999).isEmpty());
}

TEST(UpgraderTexts, EnglishMessagesFillTheirFormats)
{
    LanguageGuard english(UpgraderLang::English);
    EXPECT_EQ(UpgraderFormat(9, 2, 3), QStringLiteral("Downloading 2 of 3"));
    // 3725 seconds splits as 3725/3600 = 1 hour, (3725/60)%60 = 62%60 = 2 minutes and 3725%60 = 5
    // seconds. The expected "1:02:05" pins the minutes and seconds to two digits.
    const int s = 3725;
    EXPECT_EQ(UpgraderFormat(8, s / 3600, (s / 60) % 60, s % 60),
              QStringLiteral("Estimated time left: 1:02:05"));
    // 12.34 prints as 12.3, so the rate keeps one decimal.
    EXPECT_EQ(UpgraderFormat(7, 12.34), QStringLiteral("Transfer rate: 12.3 Kb/s"));
    EXPECT_EQ(UpgraderFormat(28, "a.zip"),
              QStringLiteral(
                  "File a.zip not found or inaccessible.\n\nTry to skip this file and continue upgrade?"));
    EXPECT_EQ(
        UpgraderFormat(10, "ZAV UI"),
        QStringLiteral("The update of ZAV UI has been successfully completed.\n\nPress the OK button to "
                       "restart program."));
    EXPECT_EQ(UpgraderMessage(22), QStringLiteral("Preparing. . ."));
    EXPECT_EQ(UpgraderMessage(27),
              QStringLiteral("The update is not completed.\nWould you like to abort upgrading?"));
    EXPECT_EQ(UpgraderMessage(30),
              QStringLiteral("Connection with remote server lost.\n\nPlease restore connection "
                             "and try to\nupgrade this software again later."));
}

// Every translation keeps the English message's printf formats in the same order (a wrong one
// would read garbage), and the paragraph break that the lost-file notice cuts at.
TEST(UpgraderTexts, EveryBlockKeepsTheFormatsOfEnglish)
{
    // Only these indices are checked; an index left out of this list may be empty or differ in its
    // formats.
    const int used[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 16, 17, 18, 21, 22, 24, 25, 27, 28, 30};
    // English is the reference, so the loop runs through every language value from Russian up to
    // UpgraderBlockCount inclusive.
    for (int language = UpgraderLang::Russian; language <= UpgraderBlockCount; ++language)
        for (int n : used) {
            const QString english = UpgraderString(UpgraderMessageId(UpgraderLang::English, n));
            const QString text = UpgraderString(UpgraderMessageId(language, n));
            EXPECT_FALSE(text.isEmpty()) << language << ":" << n;
            // QStringList equality is ordered, so a translation that swaps two formats fails here
            // as well.
            EXPECT_EQ(formatSpecifiers(text), formatSpecifiers(english)) << language << ":" << n;
            EXPECT_EQ(text.contains(QStringLiteral("\n\n")), english.contains(QStringLiteral("\n\n")))
                << language << ":" << n;
        }
}

TEST(UpgraderTexts, TheSystemLanguageChoosesTheBlock)
{
    struct Case
    {
        const char *locale;
        int language;
    };
    // Portuguese and Chinese are told apart by region. A locale with no block of its own, such as
    // Norwegian, Slovak or Japanese, is expected to fall back to English.
    const Case cases[] = {
        {"de_DE", UpgraderLang::German},
        {"pt_BR", UpgraderLang::Brazilian},
        {"pt_PT", UpgraderLang::Portuguese},
        {"zh_CN", UpgraderLang::ChineseSimplified},
        {"zh_SG", UpgraderLang::ChineseSimplified},
        {"zh_TW", UpgraderLang::ChineseTraditional},
        {"zh_HK", UpgraderLang::ChineseTraditional},
        {"nb_NO", UpgraderLang::English},
        {"sk_SK", UpgraderLang::English},
        {"ja_JP", UpgraderLang::English},
        {"en_US", UpgraderLang::English},
        {"tr_TR", UpgraderLang::Turkish},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UpgraderLanguageFor(QLocale(QString::fromLatin1(c.locale))), c.language) << c.locale;
    // Sets the language picked for a German locale, to prove that the choice also reaches
    // UpgraderMessage.
    LanguageGuard german(UpgraderLanguageFor(QLocale(QStringLiteral("de_DE"))));
    EXPECT_EQ(UpgraderMessage(17), QStringLiteral("&Abbrechen"));
}

TEST(UpgraderTexts, AllFilesBarAddsTheFilesDone)
{
    struct Case
    {
        int count, index, percent, expected;
    };
    // Files already done count whole. Index 1 of 2 at 50% gives (100 + 50) / 2 = 75. The cases at
    // exactly 12.5 and 37.5 expect 12 and 38, so a change of rounding fails them.
    const Case cases[] = {{2, 1, 50, 75}, {8, 1, 0, 12}, {3, 2, 100, 100}, {1, 0, 37, 37}, {8, 3, 0, 38}};
    for (const Case &c : cases)
        EXPECT_EQ(UpdateInfo::AllFilesPercent(c.percent, c.index, c.count), c.expected)
            << c.count << "," << c.index << "," << c.percent;
}

class UpgraderWizardTest : public ::testing::Test
{
protected:
    TauAutoUpgraderWizardForm *make(bool hide)
    {
        TUpgraderWizardSettings settings;
        settings.HideFileLocation = hide;
        auto *wizard = new TauAutoUpgraderWizardForm(settings);
        // Each close request is counted in asked and answered with the current answer, which the
        // tests flip between attempts.
        wizard->ConfirmClose = [this] {
            ++asked;
            return answer;
        };
        wizard->OnCancelled = [this] { ++cancelled; };
        wizard->OnFinished = [this] { ++finished; };
        return wizard;
    }
    // Deleting a null pointer does nothing, so tests whose wizard already closed itself also pass
    // through here.
    void TearDown() override { delete TauAutoUpgraderWizardForm::Instance(); }

    // Every wizard test builds its texts in English and restores English afterwards.
    LanguageGuard english{UpgraderLang::English};
    bool answer = false;
    int asked = 0, cancelled = 0, finished = 0;
};

TEST_F(UpgraderWizardTest, ShowsItsTextsAndProgress)
{
    // The QPointer goes null when the form is deleted.
    QPointer<TauAutoUpgraderWizardForm> w = make(true);
    w->show();
    EXPECT_EQ(TauAutoUpgraderWizardForm::Instance(), w.data());
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Update Wizard"));
    // The form's expected size is a fixed 461 by 257.
    EXPECT_EQ(w->size(), QSize(461, 257));
    EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(w->TitleLabel->text(), QStringLiteral("Downloading files..."));
    EXPECT_EQ(w->CurrentFileBox->title(), QStringLiteral(" Current file "));
    EXPECT_EQ(w->AllFilesBox->title(), QStringLiteral(" All files "));
    EXPECT_EQ(w->FinishBtn->text(), QStringLiteral("&Next >"));
    EXPECT_FALSE(w->FinishBtn->isEnabled());
    EXPECT_EQ(w->CancelBtn->text(), QStringLiteral("&Cancel"));
    EXPECT_EQ(w->EstimatedTimeLabel->text(), QStringLiteral("Preparing. . ."));
    EXPECT_TRUE(w->FileURL->isReadOnly());

    w->SetCurrentFile(QStringLiteral("https://host/a.bin"), 1, 2);
    EXPECT_EQ(w->FilesCountLabel->text(), QStringLiteral("Downloading 2 of 2"));
    EXPECT_EQ(w->FileURL->text(), QStringLiteral("https://host/a.bin"));
    w->ShowProgress(50, 12.34, 3725, 1, 2);
    EXPECT_EQ(w->CurrentFileProgress->value(), 50);
    EXPECT_EQ(w->AllFilesProgress->value(), 75);
    EXPECT_EQ(w->TransferRateLabel->text(), QStringLiteral("Transfer rate: 12.3 Kb/s"));
    EXPECT_EQ(w->EstimatedTimeLabel->text(), QStringLiteral("Estimated time left: 1:02:05"));
    // A time that cannot be known yet is never printed as a number.
    w->ShowProgress(0, 0.0, -1, 1, 2);
    EXPECT_EQ(w->EstimatedTimeLabel->text(), QStringLiteral("Preparing. . ."));
}

TEST_F(UpgraderWizardTest, HidingTheFileLocationMovesTheLabelsUp)
{
    QPointer<TauAutoUpgraderWizardForm> shown = make(false);
    // Measures where the address label sits when it is shown. That form is then deleted, so the
    // hidden-location form is built on its own.
    const QRect box = shown->CurrentFileBox->geometry();
    const QPoint address = shown->FileURLLabel->pos();
    delete shown;

    TauAutoUpgraderWizardForm *w = make(true);
    EXPECT_TRUE(w->FileURL->isHidden());
    EXPECT_TRUE(w->FileURLLabel->isHidden());
    EXPECT_EQ(w->FileSizeLabel->y(), address.y());
    // With the address rows gone, each label below moves up and keeps a fixed 5 or 20 pixel gap to
    // the one above it.
    EXPECT_EQ(w->TransferRateLabel->y(), w->FileSizeLabel->y() + 5);
    EXPECT_EQ(w->EstimatedTimeLabel->y(), w->TransferRateLabel->y() + 20);
    EXPECT_EQ(w->CurrentFileProgress->y(), w->EstimatedTimeLabel->y() + 20);
    // The group box starts 10 pixels lower and is 20 pixels shorter than with the location shown.
    EXPECT_EQ(w->CurrentFileBox->geometry(), QRect(box.x(), box.y() + 10, box.width(), box.height() - 20));
}

TEST_F(UpgraderWizardTest, FinishedStateOffersOk)
{
    TauAutoUpgraderWizardForm *w = make(true);
    w->show();
    w->Finish();
    EXPECT_EQ(w->TitleLabel->text(), QStringLiteral("Upgrade completed!"));
    EXPECT_TRUE(w->NoteLabel->text().startsWith(QStringLiteral("The update of ")));
    EXPECT_TRUE(w->CurrentFileBox->isHidden());
    EXPECT_TRUE(w->AllFilesBox->isHidden());
    EXPECT_FALSE(w->CancelBtn->isEnabled());
    EXPECT_TRUE(w->FinishBtn->isEnabled());
    EXPECT_EQ(w->FinishBtn->text(), QStringLiteral("&OK"));

    // OK closes without asking and lets the update go on.
    QPointer<TauAutoUpgraderWizardForm> guard = w;
    QTest::mouseClick(w->FinishBtn, Qt::LeftButton);
    // ProcessUntil keeps handling events until the QPointer reads null, so a deletion that runs
    // through the event loop is counted too.
    EXPECT_TRUE(ProcessUntil([&] { return guard.isNull(); }));
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(cancelled, 0);
    EXPECT_EQ(TauAutoUpgraderWizardForm::Instance(), nullptr);
}

// The close box, Esc and Cancel all ask; "no" keeps the wizard, "yes" cancels the update.
TEST_F(UpgraderWizardTest, ClosingAsksFirst)
{
    // The three ways are the close box, the Esc key and the Cancel button, and each must go
    // through the same confirmation.
    const std::function<void(TauAutoUpgraderWizardForm *)> ways[] = {
        [](TauAutoUpgraderWizardForm *w) { w->close(); },
        [](TauAutoUpgraderWizardForm *w) { QTest::keyClick(w, Qt::Key_Escape); },
        [](TauAutoUpgraderWizardForm *w) { QTest::mouseClick(w->CancelBtn, Qt::LeftButton); },
    };
    int way = 0;
    for (const auto &close : ways) {
        SCOPED_TRACE(way++);
        // These counts are reset for each way, so the expected 1 and 2 count only this pass.
        asked = cancelled = 0;
        QPointer<TauAutoUpgraderWizardForm> w = make(true);
        w->show();
        answer = false;
        close(w);
        // Handles the pending events, so a deletion that ran through the event loop would already
        // show before the wizard is checked as kept.
        QCoreApplication::processEvents();
        // An ASSERT, so the pass stops before a deleted wizard would be dereferenced below.
        ASSERT_FALSE(w.isNull());
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(cancelled, 0);

        // With the answer now yes, the same way must cancel the update once and remove the wizard.
        answer = true;
        close(w);
        EXPECT_TRUE(ProcessUntil([&] { return w.isNull(); }));
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(cancelled, 1);
    }
}
