// What every page shows at the window's default size, in both themes, with its roll-out panel closed
// and open: each caption whole, no control squeezed, and the hidden Bluetooth frame of the Direct
// Drive tab.
#include "MainWindow/MainFormWorld.h"
#include "MainWindow/fMain.h"
#include "support/ProcessUntil.h"

#include "Foundation/uConsts.h"
#include "Foundation/uUtils.h"
#include "Pages/fBLEConfig.h"
#include "Pages/fDirectDrive.h"
#include "Services/uGroupBoxEx.h"
#include "Services/uVerticalButton.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <optional>

namespace {

// The widest line of a caption (a button's "&" marks a shortcut and takes no room).
int TextWidth(const QFontMetrics &fm, QString text, bool mnemonic)
{
    if (mnemonic)
        text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
    int widest = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, fm.horizontalAdvance(line));
    return widest;
}

// The room a control gives its caption, and what the caption needs; nullopt for a control that
// shows no caption (empty, a picture, or a caption the design hides).
struct Room
{
    int available;
    int needed;
};

std::optional<Room> CaptionRoom(QWidget *w)
{
    QStyle *style = w->style();
    const QFontMetrics fm = w->fontMetrics();
    if (auto *label = qobject_cast<QLabel *>(w)) {
        if (label->text().isEmpty() || !label->pixmap().isNull())
            return std::nullopt;
        // The label's own measure of its text (plain or rich), frame, margin and indent included.
        return Room{label->width(), label->minimumSizeHint().width()};
    }
    if (auto *box = qobject_cast<QGroupBox *>(w)) {
        auto *brim = qobject_cast<TBrimGroupBox *>(box);
        if (box->title().isEmpty() || (brim ? !brim->CaptionShown() : box->property("Tag").toInt() > 1000))
            return std::nullopt;
        QStyleOptionGroupBox opt;
        opt.initFrom(box);
        opt.text = box->title();
        opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        if (box->isCheckable())
            opt.subControls |= QStyle::SC_GroupBoxCheckBox;
        const QRect label = style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, box);
        const int icon = brim && brim->CaptionIconShown() ? TBrimGroupBox::CaptionIconSpace : 0;
        return Room{box->width(), label.right() + 1 + icon};
    }
    auto *button = qobject_cast<QAbstractButton *>(w);
    if (button == nullptr || button->text().isEmpty())
        return std::nullopt;
    if (auto *brim = qobject_cast<TBrimButton *>(button)) {
        // Its own caption drawing: from 5 pixels in, along the button at its angle.
        const int length = brim->EffectiveTextAngle() % 180 == 0 ? brim->width() : brim->height();
        return Room{length - 5, TextWidth(fm, brim->text(), true) + 1};
    }
    if (auto *tool = qobject_cast<QToolButton *>(button)) {
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
            return std::nullopt;
        return Room{tool->width(), tool->sizeHint().width()};
    }
    QStyleOptionButton opt;
    opt.initFrom(button);
    opt.text = button->text();
    opt.icon = button->icon();
    opt.iconSize = button->iconSize();
    const int needed = TextWidth(fm, button->text(), true);
    int iconRoom = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
    QStyle::SubElement contents = QStyle::SE_PushButtonContents;
    if (qobject_cast<QCheckBox *>(button))
        contents = QStyle::SE_CheckBoxContents;
    else if (qobject_cast<QRadioButton *>(button))
        contents = QStyle::SE_RadioButtonContents;
    const QRect rect = style->subElementRect(contents, &opt, button);
    return Room{rect.width() - iconRoom, needed};
}

// Every caption of the page on show that does not fit its control, as "name (kind) 'text': room < need".
QStringList ClippedCaptions(QWidget *page)
{
    QStringList clipped;
    for (QWidget *w : page->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(page) || w->window() != page->window())
            continue;
        const std::optional<Room> room = CaptionRoom(w);
        if (!room || room->available >= room->needed)
            continue;
        QString text;
        if (auto *label = qobject_cast<QLabel *>(w))
            text = label->text();
        else if (auto *box = qobject_cast<QGroupBox *>(w))
            text = box->title();
        else
            text = static_cast<QAbstractButton *>(w)->text();
        clipped << QStringLiteral("%1 (%2) '%3': %4 < %5")
                       .arg(w->objectName(), QString::fromLatin1(w->metaObject()->className()), text)
                       .arg(room->available)
                       .arg(room->needed);
    }
    return clipped;
}

// Every control of the page on show that a layout gives less than its minimum size (its rows run
// into each other, or a slider shrinks to nothing), and every two controls side by side in one
// parent that lie over each other. A floating panel that opens over others is passed over.
QStringList SqueezedControls(QWidget *page, const QWidget *floating)
{
    QStringList squeezed;
    const auto name = [](const QWidget *w) {
        return QStringLiteral("%1 (%2)").arg(w->objectName(),
                                             QString::fromLatin1(w->metaObject()->className()));
    };
    for (QWidget *w : page->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(page) || w->isWindow() || w == floating ||
            (floating && floating->isAncestorOf(w)))
            continue;
        QWidget *parent = w->parentWidget();
        if (parent == nullptr || parent->layout() == nullptr || parent->layout()->indexOf(w) < 0)
            continue;
        // A minimum the control was given stands for its hint, as the layouts take it.
        const QSize hint = w->minimumSizeHint();
        const QSize least(w->minimumWidth() > 0 ? w->minimumWidth() : hint.width(),
                          w->minimumHeight() > 0 ? w->minimumHeight() : hint.height());
        const QSizePolicy policy = w->sizePolicy();
        const bool narrow = policy.horizontalPolicy() != QSizePolicy::Ignored && least.width() > 0 &&
                            w->width() < least.width();
        const bool low = policy.verticalPolicy() != QSizePolicy::Ignored && least.height() > 0 &&
                         w->height() < least.height();
        if (narrow || low)
            squeezed << QStringLiteral("%1: %2x%3 < %4x%5")
                            .arg(name(w))
                            .arg(w->width())
                            .arg(w->height())
                            .arg(least.width())
                            .arg(least.height());
        for (QWidget *other : parent->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (other <= w || !other->isVisibleTo(page) || other->isWindow() || other == floating ||
                parent->layout()->indexOf(other) < 0)
                continue;
            if (w->geometry().intersects(other->geometry()))
                squeezed << QStringLiteral("%1 over %2").arg(name(w), name(other));
        }
    }
    return squeezed;
}

class PageTextsTest : public MainFormWorld,
                      public ::testing::WithParamInterface<std::tuple<const char *, int, bool>>
{
};

// Each page in each theme, as it shows after the window's first show at its default size, with its
// roll-out panel closed and open: every caption whole, and no control squeezed below its size.
TEST_P(PageTextsTest, EveryCaptionShowsWhole)
{
    const auto [pageName, theme, rolledOut] = GetParam();
    m_form->show();
    m_form->ThemeSelect(theme);
    ASSERT_NO_FATAL_FAILURE(ShowPage(pageName));
    QWidget *page = m_form->Page(pageName);
    auto *roll = page->findChild<QToolButton *>(QStringLiteral("btnGameEffects"));
    ASSERT_TRUE(roll || !rolledOut) << pageName << " has no roll-out panel";
    if (roll)
        roll->setChecked(rolledOut);
    QWidget *floating = page->findChild<QWidget *>(QStringLiteral("GameEffects"));
    // A reply's new value reaches its label's size only with the next layout pass: wait for it.
    QStringList clipped;
    ProcessUntil(
        [&] {
            clipped = ClippedCaptions(page) + SqueezedControls(page, floating);
            return clipped.isEmpty();
        },
        3000);
    ASSERT_TRUE(page->isVisible()) << pageName;
    EXPECT_TRUE(clipped.isEmpty()) << pageName << " at " << m_form->width() << "x" << m_form->height()
                                   << (rolledOut ? " rolled out" : "") << ":\n"
                                   << clipped.join(QLatin1Char('\n')).toStdString();
}

const auto kPageTextName = [](const auto &info) {
    return std::string(std::get<0>(info.param)) + (std::get<1>(info.param) == ttDark ? "Dark" : "Light") +
           (std::get<2>(info.param) ? "RolledOut" : "");
};

INSTANTIATE_TEST_SUITE_P(
    AllPages, PageTextsTest,
    ::testing::Combine(::testing::Values("TabBase", "TabDD", "TabHardware", "TabPedal", "TabHandbrake",
                                         "TabShifter", "TabWheel", "TabButtonBox", "TabAdapter", "TabMotion",
                                         "TabDebug", "TabScripting"),
                       ::testing::Values(static_cast<int>(ttDark), static_cast<int>(ttLight)),
                       ::testing::Values(false)),
    kPageTextName);

// The pages with the Game Effects roll-out, open.
INSTANTIATE_TEST_SUITE_P(RollOutPages, PageTextsTest,
                         ::testing::Combine(::testing::Values("TabBase", "TabDD"),
                                            ::testing::Values(static_cast<int>(ttDark),
                                                              static_cast<int>(ttLight)),
                                            ::testing::Values(true)),
                         kPageTextName);

// The Bluetooth frame: created hidden on the Direct Drive tab, reached only through the disabled
// wireless set-up; shown, it is laid out by its timer, which runs only while it shows.
TEST_F(MainFormWorld, BluetoothFrameSitsHiddenOnTheDirectDriveTab)
{
    QWidget *tab = m_form->Page("TabDD");
    auto *ble = tab->findChild<TFrameBLE *>(QStringLiteral("FrameBLE"));
    ASSERT_NE(ble, nullptr);
    auto *dd = tab->findChild<TFrameDirectDrive *>(QStringLiteral("FrameDirectDrive"));
    ASSERT_NE(dd, nullptr);
    EXPECT_FALSE(dd->bWirelessSetup->isEnabled());
    EXPECT_EQ(TimerRegistry().value(QStringLiteral("TimerListSize")), 50u);

    m_form->show();
    QTabWidget *pages = m_form->PageControl();
    ASSERT_NO_FATAL_FAILURE(ShowPage("TabDD"));
    ASSERT_TRUE(dd->isVisible());
    EXPECT_TRUE(ble->isHidden());
    EXPECT_FALSE(ble->TimerListSize.isActive());

    // What the wireless set-up does once it is enabled.
    dd->bWirelessSetup->setEnabled(true);
    dd->bWirelessSetup->click();
    EXPECT_TRUE(dd->isHidden());
    ASSERT_TRUE(ble->isVisible());
    EXPECT_TRUE(ble->TimerListSize.isActive());
    EXPECT_TRUE(ProcessUntil([&] {
        return ble->lvDevices->width() == ble->GroupBLE->width() - 30 &&
               ble->lvDevices->height() == ble->GroupBLE->height() - 200;
    }));
    EXPECT_EQ(ble->lvDevices->columnWidth(1), 150);
    EXPECT_TRUE(ClippedCaptions(tab).isEmpty()) << ClippedCaptions(tab).join(QLatin1Char('\n')).toStdString();
    // Everything below the list shows inside the group.
    for (QWidget *w : std::initializer_list<QWidget *>{ble->btnScan, ble->btnForgetDevices, ble->memoLog})
        EXPECT_TRUE(ble->GroupBLE->rect().contains(w->geometry())) << w->objectName().toStdString();

    // Another page hides the frame with its tab: its timer stops; back on the tab it runs again.
    pages->setCurrentWidget(m_form->Page("TabBase"));
    EXPECT_FALSE(ble->TimerListSize.isActive());
    pages->setCurrentWidget(tab);
    EXPECT_TRUE(ble->TimerListSize.isActive());

    ble->btnBack->click();
    EXPECT_TRUE(dd->isVisible());
    EXPECT_TRUE(ble->isHidden());
    EXPECT_FALSE(ble->TimerListSize.isActive());
}

} // namespace
