/*
 * Checks the main form's theme switching and its hint balloons, and the effect layout helpers.
 * `ThemeSelect` should move the stored value, skin, palette, cursors, menu checks, text colour and
 * `ThemeChanged` signal together, while a value that is neither theme changes only `ActiveTheme`.
 * Group-box caption icons and slider or bar tooltips are checked for balloon text, hide time,
 * template and position. Free-standing tests pin hint strings, the `ForEachControl` order,
 * `MulDiv` rounding and the effect row positions that `LayoutEffectPanels` applies by each
 * widget's Tag.
 */
#include "MainWindow/MainFormWorld.h"
#include "MainWindow/fMain.h"
#include "MainWindow/fMainHintTexts.h"
#include "Pages/uEffectLayout.h"

#include "Foundation/Widgets/uUtilsUi.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uSettingKeys.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uHintBalloon.h"
#include "Services/uSkinManager.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QSlider>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace {

class ThemesTest : public MainFormWorld
{
protected:
    // The combo is parented to a form page, so it is created only after the base set-up has run,
    // and it then receives whatever cursor a theme gives the page's children.
    void SetUp() override
    {
        MainFormWorld::SetUp();
        // A combo box on a page, as the device pages have.
        m_combo = new QComboBox(m_form->Page("TabPedal"));
    }
    // `findChild` gives null when no action carries the name; the callers dereference the result
    // directly.
    QAction *Item(const char *name) const { return m_form->findChild<QAction *>(QString::fromLatin1(name)); }
    // Cursors are compared through their pixmaps, so two cursors made from the same slot match by
    // how they look.
    static QImage Shape(const QCursor &c) { return c.pixmap().toImage(); }

    // Owned by its parent page through the Qt object tree, so the fixture never deletes it.
    QComboBox *m_combo = nullptr;
};

TEST_F(ThemesTest, LightThenDarkSwitchesSkinCursorMenuAndStoredValueTogether)
{
    m_form->show();
    QSignalSpy changed(m_form.get(), &TMainForm::ThemeChanged);
    // Light expects cursor slot 2 and black text; Dark expects slot 1 and white text, and each
    // case runs in that order on one form.
    struct Case
    {
        int theme;
        const char *skin;
        int cursor;
        QColor text;
    };
    for (const Case &c : {Case{ttLight, "Light", 2, Qt::black}, Case{ttDark, "Dark", 1, Qt::white}}) {
        m_form->ThemeSelect(c.theme);
        // The theme is stored as its integer value under the active-theme key.
        EXPECT_EQ(ConfigFile()->Read(Keys::Themes::Active), c.theme);
        EXPECT_EQ(ThemeCursor(), c.cursor);
        EXPECT_EQ(ActiveSkin(), QLatin1String(c.skin));
        // The group-box fixes still wrap the style.
        EXPECT_NE(qobject_cast<TGroupBoxStyle *>(QApplication::style()), nullptr);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window),
                  SkinPalette(QLatin1String(c.skin)).color(QPalette::Window));
        EXPECT_EQ(Item("mnuThemeDark")->isChecked(), c.theme == ttDark);
        EXPECT_EQ(Item("mnuThemeLight")->isChecked(), c.theme == ttLight);
        EXPECT_EQ(m_form->TextColor(), c.text);
        // The form and a child combo must both carry the slot cursor, so the cursor reaches
        // widgets below the form too.
        EXPECT_EQ(Shape(m_form->cursor()), Shape(CursorSlot(c.cursor)));
        EXPECT_EQ(Shape(m_combo->cursor()), Shape(CursorSlot(c.cursor)));
        ASSERT_FALSE(changed.isEmpty());
        // `takeLast` reads the newest emission only, and its first argument is the theme number
        // that was selected.
        EXPECT_EQ(changed.takeLast().at(0).toInt(), c.theme);
        // The store's own write is not an outside change to reload.
        EXPECT_FALSE(ConfigFile()->ReloadNeeded());
    }
    // The two skins must differ in their window colour, or the palette check inside the loop would
    // pass for either theme.
    EXPECT_NE(SkinPalette(QStringLiteral("Dark")).color(QPalette::Window),
              SkinPalette(QStringLiteral("Light")).color(QPalette::Window));
}

// Light is set first, so with 5 the skin, cursor and stored value stay at Light while
// `ActiveTheme` alone takes 5 and neither menu item stays checked.
TEST_F(ThemesTest, AnOtherValueKeepsSkinAndCursor)
{
    m_form->ThemeSelect(ttLight);
    m_form->ThemeSelect(5);
    EXPECT_EQ(m_form->ActiveTheme, 5);
    EXPECT_EQ(ActiveSkin(), QStringLiteral("Light"));
    EXPECT_EQ(ThemeCursor(), 2);
    EXPECT_EQ(ConfigFile()->Read(Keys::Themes::Active), ttLight);
    EXPECT_FALSE(Item("mnuThemeDark")->isChecked());
    EXPECT_FALSE(Item("mnuThemeLight")->isChecked());
}

TEST_F(ThemesTest, TheSkinFolderIsRemembered)
{
    EXPECT_EQ(SkinDirectory(), AppDir() + QStringLiteral("skins"));
}

// The box is made by hand on the Base page, with a fixed geometry, so the icon rectangle does not
// depend on the page layout.
TEST_F(ThemesTest, GroupBoxIconSquareShowsTheBalloon)
{
    auto *box = new TBrimGroupBox(QStringLiteral("Low-pass Filter"), m_form->Page("TabBase"));
    box->setGeometry(10, 10, 300, 200);
    m_form->show();
    const QRect icon = box->CaptionIconRect();
    struct Case
    {
        QPoint offset;
        bool shown;
    };
    // Offsets 0 and 16 in both axes show the balloon and 17 in either axis does not, so the hit
    // area spans offsets 0 to 16 from the icon's top-left.
    for (const Case &c :
         {Case{{0, 0}, true}, Case{{16, 16}, true}, Case{{17, 5}, false}, Case{{5, 17}, false}}) {
        // Hiding first keeps a balloon left from the previous case from passing as shown.
        m_form->Hint().HideHint();
        QCursor::setPos(box->mapToGlobal(icon.topLeft() + c.offset));
        // `GroupBoxShowHint` decides by the global cursor position set just above, with 3500 ms to
        // hide and offsets -10 and 40.
        m_form->GroupBoxShowHint(box, HintLowPassFilter, 3500, -10, 40);
        EXPECT_EQ(m_form->Hint().HintShowing(), c.shown) << c.offset.x() << "," << c.offset.y();
    }
    QCursor::setPos(box->mapToGlobal(icon.topLeft()));
    m_form->GroupBoxShowHint(box, HintLowPassFilter, 3500, -10, 40);
    THintBalloon *balloon = m_form->Hint().Balloon();
    EXPECT_EQ(balloon->Text(), HintLowPassFilter);
    EXPECT_EQ(m_form->Hint().HideTimeMs(), 3500);
    // The balloon is placed from the icon's bottom-right corner: x is icon.x + width - 10 and y is
    // icon.y + height + 40, mapped to global.
    EXPECT_EQ(balloon->pos(),
              box->mapToGlobal(QPoint(icon.x() + icon.width() - 10, icon.y() + icon.height() + 40)));
    // The component's own template is back after the balloon.
    EXPECT_EQ(m_form->Hint().Template(), HintTemplateWhiteBottom);
}

// The pages' hint groups, clicked as a user does: on the caption icon a balloon with the group's
// text, time and place; on the caption text beside the icon none.
TEST_F(ThemesTest, PageGroupIconsShowTheirBalloons)
{
    struct Case
    {
        const char *page;
        const char *group;
        const QString *text;
        int delayMs;
        int xOffset;
        int yOffset;
    };
    // Each row gives the balloon's text, hide time and offset from the icon's bottom-right; the
    // Direct Drive groups use (40, -10), the Base groups (-10, 40) and Pedal (0, 35).
    const Case cases[] = {
        {"TabPedal", "gPedalCalibration", &HintCalibration, 5500, 0, 35},
        {"TabBase", "gFilter", &HintLowPassFilter, 3500, -10, 40},
        {"TabBase", "GroupUserEffect", &HintUserEffect, 3500, -10, 40},
        {"TabDD", "GroupFilter", &HintLowPassFilter, 3500, 40, -10},
        {"TabDD", "sGroupBox13", &HintUserEffect, 3500, 40, -10},
    };
    m_form->show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group);
        QWidget *page = m_form->Page(c.page);
        ASSERT_NO_FATAL_FAILURE(ShowPage(c.page));
        auto *box = page->findChild<TBrimGroupBox *>(QString::fromLatin1(c.group));
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(box->isVisible());
        EXPECT_TRUE(box->CaptionIconShown());
        const QRect icon = box->CaptionIconRect();
        // The caption text starts after the icon: a click there is no click on the icon.
        const QPoint onText = icon.topLeft() + QPoint(TBrimGroupBox::CaptionIconSpace + 4, 5);
        m_form->Hint().HideHint();
        // The cursor is moved as well as clicked, since the hint code reads the global cursor
        // position rather than the click point.
        QCursor::setPos(box->mapToGlobal(onText));
        QTest::mouseClick(box, Qt::LeftButton, {}, onText);
        EXPECT_FALSE(m_form->Hint().HintShowing());

        // (8, 8) lies inside the 0 to 16 hit square found in the test above.
        const QPoint onIcon = icon.topLeft() + QPoint(8, 8);
        QCursor::setPos(box->mapToGlobal(onIcon));
        QTest::mouseClick(box, Qt::LeftButton, {}, onIcon);
        ASSERT_TRUE(m_form->Hint().HintShowing());
        EXPECT_EQ(m_form->Hint().Balloon()->Text(), *c.text);
        EXPECT_EQ(m_form->Hint().HideTimeMs(), c.delayMs);
        EXPECT_EQ(m_form->Hint().Balloon()->pos(),
                  box->mapToGlobal(
                      QPoint(icon.x() + icon.width() + c.xOffset, icon.y() + icon.height() + c.yOffset)));
    }
}

// The low-pass filter rows of the Base page read as the layout names them.
TEST_F(ThemesTest, FilterRowsAreLabelledWithTheirCutOffs)
{
    auto *filter = m_form->Page("TabBase")->findChild<QGroupBox *>(QStringLiteral("gFilter"));
    ASSERT_NE(filter, nullptr);
    auto *form = qobject_cast<QFormLayout *>(filter->layout());
    ASSERT_NE(form, nullptr);
    QStringList labels;
    // Rows whose label cell holds no `QLabel` are skipped, so only visible captions are compared,
    // in row order.
    for (int row = 0; row < form->rowCount(); ++row)
        if (auto *label = qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::LabelRole)->widget()))
            labels << label->text();
    EXPECT_EQ(labels, (QStringList{"Overall Fc", "Damper Fc", "Inertia Fc", "Friction Fc", "Q Factor"}));
}

// The symbols are checked by code point, and the double space before CR LF is part of the expected
// text.
TEST(GroupBoxHints, TextsKeepTheirSymbolsAndSpacing)
{
    EXPECT_TRUE(HintCalibration.contains(QChar(0x25A0)));
    EXPECT_TRUE(HintLowPassFilter.contains(QStringLiteral("applied  \r\n")));
    EXPECT_TRUE(HintLowPassFilter.contains(QChar(0x00BB) + QStringLiteral(" Q  = Normalized")));
    EXPECT_EQ(HintUserEffect, QStringLiteral("This creates a fabricated effect used in all user effects"));
}

TEST_F(ThemesTest, TrackBarTipsAboveRangeSelectorsAndBarsBelow)
{
    auto *slider = new QSlider(Qt::Horizontal, m_form->Page("TabBase"));
    // The Tag property is set because the slider hint text may be chosen by it; the range gives
    // position 40 a meaning.
    slider->setProperty("Tag", 0);
    slider->setRange(0, 100);
    auto *bar = new QProgressBar(m_form->Page("TabBase"));
    m_form->SetupTooltip(slider);
    m_form->SetupTooltip(bar);
    m_form->SetupTooltip(bar); // a second set-up replaces, it does not add
    m_form->show();

    slider->setSliderPosition(40);
    // `setSliderPosition` emits `sliderMoved` only while the slider is held down, so the signal is
    // sent by hand here.
    emit slider->sliderMoved(40);
    EXPECT_EQ(m_form->Hint().Template(), HintTemplateWhiteTop);
    EXPECT_EQ(m_form->Hint().Balloon()->Text(), GetControlHintText(slider));

    QMouseEvent move(QEvent::MouseMove, QPointF(2, 2), QPointF(2, 2), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // A plain mouse move over the bar is enough to switch the balloon to the bottom template.
    QApplication::sendEvent(bar, &move);
    EXPECT_EQ(m_form->Hint().Template(), HintTemplateWhiteBottom);

    // Its hint shows in the balloon below the mouse.
    bar->setToolTip(QStringLiteral("42 %"));
    const QPoint global = bar->mapToGlobal(QPoint(2, 2));
    QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), global);
    QApplication::sendEvent(bar, &help);
    EXPECT_TRUE(m_form->Hint().HintShowing());
    EXPECT_EQ(m_form->Hint().Balloon()->Text(), QStringLiteral("42 %"));
    // The balloon opens 20 px below the help event's global point.
    EXPECT_EQ(m_form->Hint().Balloon()->pos(), global + QPoint(0, 20));
}

// The range selector is a plain widget with two position properties; its tooltip must follow a
// later property change without another `SetupTooltip` call.
TEST_F(ThemesTest, RangeSelectorHintFollowsItsPositions)
{
    auto *range = new QWidget(m_form->Page("TabBase"));
    range->setProperty("Position1", 10);
    range->setProperty("Position2", 90);
    m_form->SetupTooltip(range);
    EXPECT_EQ(range->toolTip(), GetControlHintText(range));
    range->setProperty("Position2", 70);
    EXPECT_EQ(range->toolTip(), GetControlHintText(range));
}

// Each widget is visited before its children and siblings keep creation order; the root itself is
// not in the list.
TEST(ForEachControl, DepthFirstEachBeforeItsChildren)
{
    QWidget root;
    auto *a = new QWidget(&root);
    a->setObjectName("a");
    auto *a1 = new QWidget(a);
    a1->setObjectName("a1");
    auto *a1x = new QWidget(a1);
    a1x->setObjectName("a1x");
    auto *a2 = new QWidget(a);
    a2->setObjectName("a2");
    auto *b = new QWidget(&root);
    b->setObjectName("b");
    QStringList order;
    ForEachControl(&root, [&](QWidget *w) { order << w->objectName(); });
    EXPECT_EQ(order, QStringList({"a", "a1", "a1x", "a2", "b"}));
}

TEST(EffectLayout, MulDivRoundsHalfAwayFromZero)
{
    struct Case
    {
        int n, num, den, expected;
    };
    // The cases trace like this: 107*120/96 = 133.75 gives 134, 150*120/96 = 187.5 gives 188, ±1.5
    // gives ±2, 5/4 = 1.25 gives 1, 3/4 = 0.75 gives 1 and 1/4 = 0.25 gives 0.
    for (const Case &c : {Case{107, 120, 96, 134}, Case{150, 120, 96, 188}, Case{1, 3, 2, 2},
                          Case{-1, 3, 2, -2}, Case{5, 1, 4, 1}, Case{3, 1, 4, 1}, Case{1, 1, 4, 0}})
        EXPECT_EQ(MulDiv(c.n, c.num, c.den), c.expected) << c.n << "*" << c.num << "/" << c.den;
}

TEST(EffectLayout, RowsByGroupAndResolution)
{
    struct Case
    {
        TEffectGroup group;
        int row;
        bool label;
        int ppi;
        QPoint expected; // x -1: the left stays
    };
    // Slider rows shown at 96 ppi stand 30 px apart, with row 4 at y 120 and row 10 at 300. Other
    // resolutions scale through `MulDiv`: row 4 at 120 ppi is (134, 150), row 10 at 144 ppi is
    // (161, 450), and the row 4 label at 96 ppi sits at (12, 125).
    const Case cases[] = {
        {TEffectGroup::GameEffects, 4, false, 96, {107, 120}},
        {TEffectGroup::GameEffects, 4, false, 120, {134, 150}},
        {TEffectGroup::GameEffects, 4, true, 96, {12, 125}},
        {TEffectGroup::GameEffects, 10, false, 144, {161, 450}},
        {TEffectGroup::LowPassFilter, 2, true, 96, {-1, 96}},
        {TEffectGroup::LowPassFilter, 2, false, 120, {-1, 115}},
        {TEffectGroup::ForceSettings, 1, true, 96, {-1, 66}},
        {TEffectGroup::ForceSettings, 1, false, 144, {-1, 95}},
        {TEffectGroup::UserEffect, 3, true, 96, {-1, 95}},
        {TEffectGroup::UserEffect, 3, false, 120, {-1, 114}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(EffectRowPos(c.group, c.row, c.label, c.ppi), c.expected)
            << int(c.group) << " row " << c.row << " ppi " << c.ppi;
}

TEST(EffectLayout, SawtoothSlidersSitBesideTheirLabels)
{
    // Rows 9 and 10 belong to the sawtooth gains, and the loop below checks that each caption row
    // names its own slider.
    EXPECT_EQ(EffectRowOf(QStringLiteral("sSawtoothUpGain")), 9);
    EXPECT_EQ(EffectRowOf(QStringLiteral("sSawtoothDownGain")), 10);
    for (const TEffectRow &r : EffectRows(TEffectGroup::GameEffects)) {
        if (QLatin1String(r.label) == QLatin1String("Sawtooth Up")) {
            EXPECT_STREQ(r.control, "sSawtoothUpGain");
        }
        if (QLatin1String(r.label) == QLatin1String("Sawtooth Down")) {
            EXPECT_STREQ(r.control, "sSawtoothDownGain");
        }
    }
}

TEST(EffectLayout, GroupsPlaceTheirChildrenByTag)
{
    QWidget page;
    auto *gameGroup = new QWidget(&page);
    gameGroup->move(40, 0);
    auto *panel = new QWidget(&page);
    auto *telemetry = new QWidget(&page);
    auto *label = new QLabel(QStringLiteral("Inertia Gain"), panel);
    label->setProperty("Tag", 4);
    auto *bar = new QSlider(panel);
    bar->setProperty("Tag", 4);
    auto *users = new QWidget(&page);
    auto *inner = new QGroupBox(users);
    auto *innerLabel = new QLabel(QStringLiteral("Gain"), inner);
    innerLabel->setProperty("Tag", 1);
    // Only these four fields are set, so the layout is run with the other members at their
    // defaults.
    TEffectPanels panels;
    panels.gameEffectsGroup = gameGroup;
    panels.gameEffectsPanel = panel;
    panels.telemetryPanel = telemetry;
    panels.userEffectsGroup = users;
    LayoutEffectPanels(panels, 120);
    // The game panel takes the group's unscaled x of 40.
    EXPECT_EQ(panel->x(), 40);
    EXPECT_EQ(telemetry->x(), 44); // unscaled
    // Tag 4 at 120 ppi lands where `EffectRowPos` puts row 4, (134, 150).
    EXPECT_EQ(bar->pos(), QPoint(134, 150));
    // The row 4 label, (12, 125) at 96 ppi, scales by 120/96 to 15 and 156.25, so y is 156.
    EXPECT_EQ(label->pos(), QPoint(15, 156));
    EXPECT_EQ(inner->x(), 18);
    EXPECT_EQ(innerLabel->y(), 61); // (23 + 26) * 120 / 96 = 61.25
}

} // namespace
