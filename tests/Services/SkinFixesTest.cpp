/*
 * Tests the application-wide skin fixes. These are the theme cursor that InstallSkinFixes spreads
 * to popups, dialogs and inherited controls, the ColorDialog wrapper, and the group box style that
 * hides a caption by its Tag. The fixture registers two cursor slots with shapes that tell them
 * apart and makes the dark slot current. It puts the previous slot back on teardown so later tests
 * start from the theme cursor they expect.
 */
#include "Services/uColorDialog.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uSkinFixes.h"
#include "support/ProcessUntil.h"

#include "Foundation/Widgets/uUtilsUi.h"

#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QStandardItemModel>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

class SkinFixesTest : public ::testing::Test
{
protected:
    // Two slot numbers, set up with distinct cursor shapes, so a test can see which slot is in
    // force.
    static constexpr int DarkSlot = 81;
    static constexpr int LightSlot = 82;

    void SetUp() override
    {
        InstallSkinFixes();
        // The slot in force before the test, restored in TearDown.
        m_oldSlot = ThemeCursor();
        SetCursorSlot(DarkSlot, QCursor(Qt::CrossCursor));
        SetCursorSlot(LightSlot, QCursor(Qt::PointingHandCursor));
        SetThemeCursor(DarkSlot);
    }
    void TearDown() override { SetThemeCursor(m_oldSlot); }

    int m_oldSlot = 1;
};

TEST_F(SkinFixesTest, PopupsDialogsAndInheritedControlsShowTheThemeCursor)
{
    QWidget host; // a window of no form base, so only the filter gives it the cursor
    auto *layout = new QVBoxLayout(&host);
    auto *combo = new QComboBox(&host);
    combo->addItems({QStringLiteral("a"), QStringLiteral("b")});
    auto *spin = new QDoubleSpinBox(&host);
    auto *tree = new QTreeView(&host);
    // One row in two columns, so the tree's header has sections to show.
    QStandardItemModel model(1, 2);
    tree->setModel(&model);
    layout->addWidget(combo);
    layout->addWidget(spin);
    layout->addWidget(tree);
    host.show();

    QMenu menu;
    menu.addAction(QStringLiteral("item"));
    QMessageBox box(QMessageBox::Information, QStringLiteral("t"), QStringLiteral("text"));
    ColorDialog colorDialog;

    const struct
    {
        const char *what;
        std::function<void()> open; // one popup at a time: a new popup closes the last one
        std::function<QWidget *()> widget;
    } cases[] = {
        {"combo drop-down", [&] { combo->showPopup(); }, [&] { return combo->view()->window(); }},
        {"popup menu", [&] { menu.popup(QPoint(10, 10)); }, [&] { return static_cast<QWidget *>(&menu); }},
        {"message box", [&] { box.open(); }, [&] { return static_cast<QWidget *>(&box); }},
        {"colour dialog", [&] { colorDialog.show(); }, [&] { return static_cast<QWidget *>(&colorDialog); }},
        {"decimal spin box", [] {}, [&] { return static_cast<QWidget *>(spin); }},
        {"list header", [] {}, [&] { return static_cast<QWidget *>(tree->header()); }},
    };
    for (const auto &c : cases) {
        // The spin box and the header need no opening, since they became visible with host.
        c.open();
        // The cursor is checked only once the widget's window is actually shown.
        ASSERT_TRUE(c.widget()->window()->isVisible()) << c.what;
        EXPECT_EQ(c.widget()->cursor().shape(), Qt::CrossCursor) << c.what;
    }
    // A theme switch reaches open and closed windows alike.
    SetThemeCursor(LightSlot);
    // Popups that a later case closed are checked as well as those still open.
    for (const auto &c : cases)
        EXPECT_EQ(c.widget()->cursor().shape(), Qt::PointingHandCursor) << c.what;

    // Popups and dialogs are closed before the locals that own them go away.
    combo->hidePopup();
    menu.hide();
    box.close();
    colorDialog.close();
}

TEST_F(SkinFixesTest, AWindowWithItsOwnCursorKeepsIt)
{
    QWidget busy;
    // A cursor set on the window itself overrides the theme cursor, both at show time and after a
    // theme switch.
    busy.setCursor(Qt::WaitCursor);
    busy.show();
    EXPECT_EQ(busy.cursor().shape(), Qt::WaitCursor);
    SetThemeCursor(LightSlot);
    EXPECT_EQ(busy.cursor().shape(), Qt::WaitCursor);
}

TEST(ColorDialog, FixedSizeNonNativeWithoutAlpha)
{
    ColorDialog dialog;
    dialog.show();
    // The dialog is fixed at 750 by 550: size, minimum and maximum all match.
    EXPECT_EQ(dialog.size(), QSize(750, 550));
    EXPECT_EQ(dialog.minimumSize(), QSize(750, 550));
    EXPECT_EQ(dialog.maximumSize(), QSize(750, 550));
    EXPECT_TRUE(dialog.testOption(QColorDialog::DontUseNativeDialog));
    EXPECT_FALSE(dialog.testOption(QColorDialog::ShowAlphaChannel));
    dialog.close();
}

// Runs Execute with `whileOpen` done on the open dialog.
bool executeWith(ColorDialog &dialog, std::function<void()> whileOpen)
{
    // The zero-delay shot fires once Execute's event loop runs, so whileOpen sees the dialog
    // shown; whileOpen has to accept or reject, or Execute never returns.
    QTimer::singleShot(0, &dialog, [&dialog, whileOpen] {
        EXPECT_TRUE(dialog.isVisible());
        whileOpen();
    });
    return dialog.Execute();
}

TEST(ColorDialog, OkReturnsTheColourAndCustomColoursRoundTrip)
{
    ColorDialog dialog;
    // Colour and custom colours are set before Execute, and inside the dialog they show up as its
    // current colour and as QColorDialog's shared custom colours.
    dialog.SetColor(Qt::red);
    dialog.SetCustomColors({QColor(10, 20, 30), QColor(40, 50, 60)});
    const bool ok = executeWith(dialog, [&] {
        EXPECT_EQ(QColorDialog::customColor(0), QColor(10, 20, 30));
        EXPECT_EQ(QColorDialog::customColor(1), QColor(40, 50, 60));
        EXPECT_EQ(dialog.currentColor(), QColor(Qt::red));
        QColorDialog::setCustomColor(2, QColor(70, 80, 90)); // the user adds one
        dialog.setCurrentColor(Qt::blue);
        dialog.accept();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(dialog.Color(), QColor(Qt::blue));
    const QList<QColor> custom = dialog.CustomColors();
    // CustomColors returns every custom slot, both the ones set beforehand and the one the user
    // added.
    ASSERT_EQ(custom.size(), QColorDialog::customCount());
    EXPECT_EQ(custom[0], QColor(10, 20, 30));
    EXPECT_EQ(custom[1], QColor(40, 50, 60));
    EXPECT_EQ(custom[2], QColor(70, 80, 90));
}

TEST(ColorDialog, CancelPreviewsTheStartingColourAgain)
{
    ColorDialog dialog;
    dialog.SetColor(Qt::red);
    QList<QColor> previews;
    // Every Preview emission is recorded while the dialog is open.
    QObject::connect(&dialog, &ColorDialog::Preview, [&](const QColor &c) { previews << c; });
    const bool ok = executeWith(dialog, [&] {
        dialog.setCurrentColor(Qt::green);
        dialog.reject();
    });
    EXPECT_FALSE(ok);
    // Rejecting leaves Color at the starting colour, and the last preview sent is that colour
    // again, undoing the green one.
    EXPECT_EQ(dialog.Color(), QColor(Qt::red));
    ASSERT_GE(previews.size(), 2);
    EXPECT_TRUE(previews.contains(QColor(Qt::green)));
    EXPECT_EQ(previews.last(), QColor(Qt::red));
}

TEST_F(SkinFixesTest, GroupBoxTagAboveThousandHidesTheCaptionEverywhere)
{
    // The installed application style has to be TGroupBoxStyle, or the Tag has no effect.
    ASSERT_NE(qobject_cast<TGroupBoxStyle *>(QApplication::style()), nullptr);
    // A new box is built for every render, and the grabbed images are compared pixel for pixel.
    auto render = [](const QString &title, int tag) {
        QGroupBox box(title);
        box.setProperty("Tag", tag);
        box.resize(160, 80);
        return std::make_pair(box.grab().toImage(), box.contentsRect());
    };
    const auto shown = render(QStringLiteral("Caption"), 0);
    const auto hidden = render(QStringLiteral("Caption"), 1001);
    const auto otherHidden = render(QStringLiteral("Other words"), 1001);
    const auto atLimit = render(QStringLiteral("Caption"), 1000);
    // Only a Tag above 1000 hides the caption; 1001 hides it, while 1000 draws the same image as
    // 0.
    EXPECT_NE(shown.first, hidden.first);
    EXPECT_EQ(hidden.first, otherHidden.first); // no text of the caption is drawn
    EXPECT_EQ(shown.first, atLimit.first);
    EXPECT_EQ(shown.second, hidden.second); // the caption strip keeps its height
}

} // namespace
