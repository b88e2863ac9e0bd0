/*
 * Tests the modal dialogs, including the confirm, info, countdown and input box dialogs, as well
 * as cursor loading, control hints and child iteration. Each test first calls WhenModal, which
 * arms a polling timer, and then calls the blocking dialog function. The poll fires inside the
 * dialog's modal loop and drives it by clicking named buttons, pressing Esc or closing it. The
 * test then checks the dialog's return value and what the callback recorded.
 */
#include "Foundation/Widgets/fInformationDialog.h"
#include "Foundation/Widgets/fInputBox.h"
#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uVersion.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Runs fn on the first visible modal dialog other than `except`, from inside its modal loop.
void WhenModal(std::function<void(QDialog *)> fn, QWidget *except = nullptr)
{
    // The poller is parented to qApp so it outlives this call. It deletes itself with deleteLater
    // once it fires or gives up, which is after 1000 polls of 5 ms, about five seconds.
    auto *poll = new QTimer(qApp);
    auto tries = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [=] {
        auto *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        // activeModalWidget returns the topmost modal. While a nested dialog is not yet shown,
        // that is still the outer one, and except skips it.
        if (dlg != nullptr && dlg != except && dlg->isVisible()) {
            poll->stop();
            poll->deleteLater();
            // The poller is stopped before fn runs because fn may block in a nested modal loop,
            // where the timer would otherwise fire again and call fn a second time.
            fn(dlg);
        } else if (++*tries > 1000) {
            poll->stop();
            poll->deleteLater();
            ADD_FAILURE() << "no modal dialog appeared";
        }
    });
    poll->start(5);
}

void Click(QDialog *dlg, const char *name)
{
    auto *button = dlg->findChild<QPushButton *>(QString::fromLatin1(name));
    // ASSERT_NE in a void helper returns only from Click, not from the test.
    ASSERT_NE(button, nullptr) << name;
    button->click();
}

} // namespace

TEST(Dialogs, ConfirmDialogResults)
{
    const struct
    {
        const char *what;
        std::function<void(QDialog *)> act;
        int result;
    } cases[] = {
        {"OK", [](QDialog *d) { Click(d, "btnOk"); }, 100},
        {"Cancel", [](QDialog *d) { Click(d, "btnCancel"); }, 101},
        {"Esc", [](QDialog *d) { QTest::keyClick(d, Qt::Key_Escape); }, -1},
        {"close", [](QDialog *d) { d->close(); }, -1},
    };
    for (const auto &c : cases) {
        // Capturing c by reference holds because the callback runs inside ConfirmDialog during
        // this same iteration.
        WhenModal([&](QDialog *d) {
            auto *cancel = d->findChild<QPushButton *>(QStringLiteral("btnCancel"));
            EXPECT_TRUE(cancel != nullptr && cancel->isVisible());
            EXPECT_EQ(d->findChild<QPushButton *>(QStringLiteral("btnOk"))->text(), QStringLiteral("OK"));
            c.act(d);
        });
        EXPECT_EQ(ConfirmDialog(QStringLiteral("Sure?")), c.result) << c.what;
    }
}

TEST(Dialogs, InfoDialogShowsVersionAndNoCancel)
{
    QString detail, message;
    bool cancelVisible = true;
    WhenModal([&](QDialog *d) {
        detail = d->findChild<QLabel *>(QStringLiteral("LabelVersion"))->text();
        message = d->findChild<QLabel *>(QStringLiteral("LabelInformation"))->text();
        cancelVisible = d->findChild<QPushButton *>(QStringLiteral("btnCancel"))->isVisible();
        Click(d, "btnOk");
    });
    ShowInfoDialog(QStringLiteral("Saved <b>x</b>"), 20, 30, true);
    // The version label is expected to read "v" followed by GetFileVersion(). The message markup
    // is kept as given, and Cancel is hidden.
    EXPECT_EQ(detail, QStringLiteral("v") + GetFileVersion());
    EXPECT_EQ(message, QStringLiteral("Saved <b>x</b>"));
    EXPECT_FALSE(cancelVisible);
}

TEST(Dialogs, CountdownClosesWithOk)
{
    QStringList captions;
    WhenModal([&](QDialog *d) {
        auto *ok = d->findChild<QPushButton *>(QStringLiteral("btnOk"));
        captions << ok->text();
        // Each tick of the dialog's timer records the OK caption. The caption is expected to
        // change from "OK" to "OK[1]" before Execute returns 100.
        QObject::connect(d->findChild<QTimer *>(QStringLiteral("TimerCounter")), &QTimer::timeout, d,
                         [&captions, ok] { captions << ok->text(); });
    });
    TdlgInformation dlg;
    EXPECT_EQ(dlg.Execute(QStringLiteral("Closing soon"), QStringLiteral("1"), 2), 100);
    ASSERT_GE(captions.size(), 2);
    EXPECT_EQ(captions[0], QStringLiteral("OK"));
    EXPECT_EQ(captions[1], QStringLiteral("OK[1]"));
}

TEST(Dialogs, NestedDialogsKeepTheirOwnResults)
{
    int inner = 0;
    WhenModal([&](QDialog *outer) {
        // The inner watcher excludes outer, so it waits for the inner dialog. The inner
        // ConfirmDialog blocks inside the outer callback, and only after it returns is outer
        // closed, so each call keeps its own result.
        WhenModal([](QDialog *d) { Click(d, "btnCancel"); }, outer);
        inner = ConfirmDialog(QStringLiteral("inner"));
        Click(outer, "btnOk");
    });
    EXPECT_EQ(ConfirmDialog(QStringLiteral("outer")), 100);
    EXPECT_EQ(inner, 101);

    WhenModal([&](QDialog *outer) {
        WhenModal([](QDialog *d) { Click(d, "btnOk"); }, outer);
        inner = ConfirmDialog(QStringLiteral("inner"));
        QTest::keyClick(outer, Qt::Key_Escape);
    });
    EXPECT_EQ(ConfirmDialog(QStringLiteral("outer")), -1);
    EXPECT_EQ(inner, 100);
}

TEST(Dialogs, InputBoxReplacesTheValueOnlyOnConfirm)
{
    const struct
    {
        const char *button; // nullptr = Esc
        bool confirmed;
        const char *value;
    } cases[] = {{"btnOk", true, "new"}, {"btnCancel", false, "old"}, {nullptr, false, "old"}};
    for (const auto &c : cases) {
        QString caption, title;
        WhenModal([&](QDialog *d) {
            title = d->windowTitle();
            caption = d->findChild<QLabel *>(QStringLiteral("lblCaption"))->text();
            auto *query = d->findChild<QLineEdit *>(QStringLiteral("Query"));
            EXPECT_EQ(query->text(), QStringLiteral("old"));
            query->setText(QStringLiteral("new"));
            if (c.button != nullptr)
                Click(d, c.button);
            else
                QTest::keyClick(d, Qt::Key_Escape);
        });
        QString value = QStringLiteral("old");
        EXPECT_EQ(ShowInputBox(QStringLiteral("Rename"), QStringLiteral("Name:"), value), c.confirmed);
        EXPECT_EQ(value, QString::fromLatin1(c.value));
        EXPECT_EQ(title, QStringLiteral("Rename"));
        EXPECT_EQ(caption, QStringLiteral("Name:"));
    }
}

// The proposed name opens selected, so that what the user types replaces it.
TEST(Dialogs, InputBoxOpensWithTheProposedTextSelected)
{
    QString selected;
    bool focused = false;
    WhenModal([&](QDialog *d) {
        auto *query = d->findChild<QLineEdit *>(QStringLiteral("Query"));
        selected = query->selectedText();
        focused = d->focusWidget() == query;
        // Because the proposed text opens selected and focused, typing replaces "User 1" entirely
        // with "MyProf".
        QTest::keyClicks(query, QStringLiteral("MyProf"));
        Click(d, "btnOk");
    });
    QString value = QStringLiteral("User 1");
    EXPECT_TRUE(ShowInputBox(QStringLiteral("Add Profile"), QStringLiteral("Enter profile name"), value));
    EXPECT_EQ(selected, QStringLiteral("User 1"));
    EXPECT_TRUE(focused);
    EXPECT_EQ(value, QStringLiteral("MyProf"));
}

TEST(UtilsUi, CursorsFallBackToTheArrow)
{
    // An unknown name falls back to the arrow shape, while the known names must give bitmap
    // cursors with pixmaps.
    EXPECT_EQ(LoadAnimatedCursor(QStringLiteral("NOSUCH")).shape(), Qt::ArrowCursor);
    for (const char *name : {"HELLYEAH", "METAL"}) {
        const QCursor c = LoadAnimatedCursor(QString::fromLatin1(name));
        EXPECT_EQ(c.shape(), Qt::BitmapCursor) << name;
        EXPECT_FALSE(c.pixmap().isNull()) << name;
    }
}

TEST(UtilsUi, ControlHintsAndChildOrder)
{
    QWidget parent;
    auto *bar = new QSlider(&parent);
    bar->setRange(0, 2000);
    bar->setValue(1080);
    bar->setProperty("Tag", 1081);
    auto *range = new QWidget(&parent);
    range->setProperty("Tag", 9997);
    range->setProperty("Position1", 2550);
    range->setProperty("Position2", 7010);
    auto *plain = new QWidget(&parent);

    // The slider hint shows the value 1080, not the Tag 1081. The range hint gives Position1 2550
    // as 25 and Position2 7010 as 70. A widget with no Tag gives an empty string.
    EXPECT_EQ(GetControlHintText(bar), QString::fromUtf8("Max Angle: 1080°"));
    EXPECT_EQ(GetControlHintText(range), QStringLiteral("Effective Range (%): 25-70"));
    EXPECT_EQ(GetControlHintText(plain), QString());
    UpdateRangeSelectorHint(range);
    EXPECT_EQ(range->toolTip(), QStringLiteral("Effective Range (%): 25-70"));

    QList<QWidget *> order;
    ForEachChildControl(&parent, [&](QWidget *w) { order << w; });
    // Children are expected in reverse creation order: plain, range, then bar.
    EXPECT_EQ(order, (QList<QWidget *>{plain, range, bar}));
}
