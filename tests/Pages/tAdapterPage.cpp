/*
 * Tests the adapter page: its pin tables, the pin menu model built from the PinValues setting,
 * where the pin buttons stand and what their captions and menus show, and the frames it sends and
 * answers. Most tests build an AdapterWorld, and RunChain plugs in an emulated adapter and waits
 * until the connect chain has finished. Replies are checked through the captured frames and the
 * trace. Settings installs a file-backed config for the tests that change per-pin values and
 * removes it again when it goes out of scope.
 */
#include "ButtonBoxWorld.h"
#include "ChannelSpy.h"
#include "Devices/DeviceTestSupport.h"

#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uSettingKeys.h"
#include "Pages/fAdapter.h"

#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <thread>

namespace {

using AdapterWorld = DevicePageWorld<TFrameAdapter, TDeviceType::typAdapter, AdapterFirmware, 0xA3DB>;

// First of the four frame heads the connect chain is expected to send;
// ChainAndReplyAreAuthoritative compares the captured heads with RFWVer, Ack145, RAdapterConf and
// Ack146 in that order.
const std::vector<std::uint8_t> RFWVer =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x00, 0x91, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> RAdapterConf =
    Bytes({0x14, 0x0C, 0x00, 0x00, 0x01, 0x92, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack145 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0x91, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
const std::vector<std::uint8_t> Ack146 =
    Bytes({0x14, 0x0C, 0x00, 0x90, 0x90, 0x92, 0x09, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});

// Builds an expected Save frame from a fixed 8-byte head, then the 48 pin codes in pin order, then
// the 4 CRC bytes as given, 60 bytes in all to match Head(frame, 60).
std::vector<std::uint8_t> Saved(const std::array<std::uint8_t, 48> &pins, std::array<std::uint8_t, 4> crc)
{
    auto f = Bytes({0x14, 0x3C, 0x00, 0x01, 0x00, 0x00, 0x09, 0x30});
    f.insert(f.end(), pins.begin(), pins.end());
    f.insert(f.end(), crc.begin(), crc.end());
    return f;
}

// The menu as a list of lines: "GPIO(7)" for a group, the caption for the rest, "-" for a separator.
QStringList Shape(const std::vector<TPinMenuItem> &model)
{
    QStringList out;
    // A non-group item comes out as caption=code, so the appended separator reads as "-=31" in the
    // default model and not as a bare "-".
    for (const auto &item : model) {
        if (item.kind == TPinMenuItem::Kind::Group)
            out << QStringLiteral("%1(%2)").arg(item.caption).arg(item.items.size());
        else
            out << QStringLiteral("%1=%2").arg(item.caption).arg(item.code);
    }
    return out;
}

// What the menu shows for its pin: visible top-level texts, a group as "GROUP[items]".
QStringList Visible(QMenu *menu)
{
    QStringList out;
    // Hidden actions are skipped at both levels, so a group lists only the items this pin's values
    // let through.
    for (QAction *a : menu->actions()) {
        if (!a->isVisible())
            continue;
        if (a->isSeparator()) {
            out << "-";
        } else if (a->menu()) {
            QStringList items;
            for (QAction *i : a->menu()->actions())
                if (i->isVisible())
                    items << i->text();
            out << a->text() + "[" + items.join(",") + "]";
        } else {
            out << a->text();
        }
    }
    return out;
}

// Collects checked texts one level deep, a group's own action before its checked items, so a
// checked function in a group yields two names such as {"USART", "USART1_TX"}.
QStringList Checked(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions()) {
        if (a->isChecked())
            out << a->text();
        if (a->menu())
            for (QAction *i : a->menu()->actions())
                if (i->isChecked())
                    out << i->text();
    }
    return out;
}

// Settings in a file of the test's own folder, so Pin<n>Values can be set.
struct Settings
{
    // Points the config at a file in the test's temporary folder and installs it globally, so
    // per-pin keys written by the test are what the page reads.
    explicit Settings(const QString &dir)
    {
        config.SetPath(dir + "/ZAVConfig.ini");
        config.OpenOrKeepInMemory();
        SetConfigFile(&config);
    }
    // Uninstalls the global config before the member is destroyed, so nothing is left pointing at
    // a dead object.
    ~Settings() { SetConfigFile(nullptr); }
    TBrimConfig config;
};

void RunChain(AdapterWorld &w, std::array<std::uint8_t, 48> pins = {})
{
    w.Plug({1, 2, 3, 4}, std::vector<std::uint8_t>(pins.begin(), pins.end()));
    ASSERT_TRUE(ProcessUntil([&] { return w.Dev().RequestQ.Value("146") == "0"; }));
    // The id reads "0" once the reply's update is posted, not run: the pins are shown when Save opens.
    ASSERT_TRUE(ProcessUntil([&] { return w.page->btnSave->isEnabled(); }));
    w.Settle();
}

} // namespace

// Pin numbers run 1 to 48; 0 and 49 have no name, 16 pins are disabled, and pin 21 has no default
// functions.
TEST(PinTables, NamesDisabledPinsAndDefaults)
{
    EXPECT_EQ(PinNames().size(), 48);
    EXPECT_EQ(GetPinName(1), "VBAT");
    EXPECT_EQ(GetPinName(12), "PA2");
    EXPECT_EQ(GetPinName(48), "VDD");
    EXPECT_EQ(GetPinName(0), "");
    EXPECT_EQ(GetPinName(49), "");
    int disabled = 0;
    for (int n = 1; n <= 48; ++n)
        disabled += IsDisabledPin(n) ? 1 : 0;
    EXPECT_EQ(disabled, 16);
    EXPECT_TRUE(PinDefaults(2).endsWith("GPIO:EXTI"));
    EXPECT_TRUE(PinDefaults(17).endsWith("ENCODER:ENCODER_B,ADC_IN"));
    EXPECT_TRUE(PinDefaults(14).endsWith("USART:USART2_CK"));
    EXPECT_EQ(PinDefaults(21), "");
}

// Codes are numbered by position in the values list, starting at 1, and group items take
// consecutive codes: 7 GPIO and 2 ENCODER items use 1 to 9, so USART1_TX is 10. The appended
// Reset, "-" and None continue after the last entry, here 30, 31 and 32.
TEST(PinMenuModel, IsAFunctionOfPinValues)
{
    const auto def = BuildPinMenuModel(Keys::Adapter::PinValues.Default());
    EXPECT_EQ(Shape(def), QStringList({"GPIO(7)", "ENCODER(2)", "USART(6)", "I2C(9)", "SPI(4)", "ADC_IN=29",
                                       "Reset=30", "-=31", "None=32"}));
    EXPECT_EQ(def[0].items[0].caption, "IN_PULLUP");
    EXPECT_EQ(def[0].items[0].code, 1);
    EXPECT_EQ(def[0].items[6].code, 7);
    EXPECT_EQ(def[2].items[0].caption, "USART1_TX");
    EXPECT_EQ(def[2].items[0].code, 10);
    EXPECT_EQ(def[4].items[3].code, 28);

    struct Case
    {
        const char *values;
        QStringList shape;
    };
    const Case cases[] = {
        {"ADC_IN", {"ADC_IN=1", "Reset=2", "-=3", "None=4"}},
        // Blanks are trimmed; a group name with a blank is still a group.
        {" My Group : A , My Group:B ", {"My Group(2)", "Reset=3", "-=4", "None=5"}},
        // An empty group name makes a top-level item.
        {":X,G:Y", {"X=1", "G(1)", "Reset=3", "-=4", "None=5"}},
        // Only the appended entries are special; an empty entry keeps its code.
        {"None,,Reset", {"None=1", "Reset=3", "Reset=4", "-=5", "None=6"}},
        // Groups keep the order of their first entry.
        {"B:1,A:2,B:3", {"B(2)", "A(1)", "Reset=4", "-=5", "None=6"}},
    };
    // Streaming the values string names the failing case.
    for (const Case &c : cases)
        EXPECT_EQ(Shape(BuildPinMenuModel(c.values)), c.shape) << c.values;
    // A "None" written in the values list is a plain function; only the appended one is special.
    EXPECT_EQ(BuildPinMenuModel("None,,Reset")[0].kind, TPinMenuItem::Kind::Function);
}

// The chip is 252 square with its left edge at P + 10. Pins stand 1 pixel off each side at a
// 21-pixel pitch, so the twelfth pin on a side is 11 × 21 = 231 from the first. Pins 1–12 run down
// the left side, 13–24 run rightward along the bottom, 25–36 run up the right side and 37–48 run
// leftward along the top.
TEST(AdapterPage, PinsStandAroundTheChip)
{
    AdapterWorld w;
    auto *p = w.page.get();
    // Pins 90 long unless the font needs more for the widest caption ("OUT_PULLDOWN").
    const int P = p->PinLength();
    EXPECT_GE(P, 90);
    const int L = p->ChipLeft(), T = p->ChipTop(), W = 252, H = 252;
    EXPECT_EQ(L, P + 10);
    EXPECT_EQ(p->MCUPanel->geometry(), QRect(L, T, W, H));
    EXPECT_EQ(p->MCUPanel->text(), "STM32F4xx");
    EXPECT_EQ(p->FirstPinMarker->pos(), QPoint(15, 15));
    const std::vector<std::pair<int, QRect>> cases = {
        {1, QRect(L - P - 1, T, P, 20)},           {12, QRect(L - P - 1, T + 231, P, 20)},
        {13, QRect(L, T + H + 1, 20, P)},          {24, QRect(L + 231, T + H + 1, 20, P)},
        {25, QRect(L + W + 1, T + H - 20, P, 20)}, {36, QRect(L + W + 1, T + H - 20 - 231, P, 20)},
        {37, QRect(L + W - 20, T - P - 1, 20, P)}, {48, QRect(L + W - 20 - 231, T - P - 1, 20, P)}};
    for (const auto &[pin, rect] : cases) {
        EXPECT_EQ(p->Pins[static_cast<std::size_t>(pin)]->geometry(), rect) << pin;
        EXPECT_EQ(p->Pins[static_cast<std::size_t>(pin)]->Tag(), pin);
    }
    // Pins on the top and bottom carry their caption turned to 270 degrees.
    EXPECT_EQ(p->Pins[13]->TextAngle(), 270);
    EXPECT_EQ(p->Pins[1]->TextAngle(), 0);
    EXPECT_EQ(p->Pins[2]->text(), "PC13");
    // isEnabledTo(MCUContainer) counts only each pin's own state, not that of the page above the
    // container.
    int disabled = 0;
    for (int n = 1; n <= 48; ++n)
        disabled += p->Pins[static_cast<std::size_t>(n)]->isEnabledTo(p->MCUContainer) ? 0 : 1;
    EXPECT_EQ(disabled, 16);
    EXPECT_FALSE(p->Pins[1]->isEnabled());
}

// Every caption a pin can carry, its name or any function of the menu, shows whole along the pin.
TEST(AdapterPage, EveryPinCaptionFitsItsPin)
{
    AdapterWorld w;
    auto *p = w.page.get();
    const auto fits = [](TPin *pin) {
        // A caption at 0 or 180 degrees runs along the width; any other angle runs along the
        // height.
        const int length = pin->EffectiveTextAngle() % 180 == 0 ? pin->width() : pin->height();
        // The caption starts 5 pixels in and keeps the pin's 4-pixel margin at its end.
        return 5 + pin->fontMetrics().horizontalAdvance(pin->text()) + 1 + 4 <= length;
    };
    for (int n = 1; n <= 48; ++n)
        EXPECT_TRUE(fits(p->Pins[static_cast<std::size_t>(n)])) << n;
    // Every function of the menu model is tried on pin 2, which lies flat, and on pin 13, which
    // stands upright.
    for (int pin : {2, 13}) { // one horizontal, one vertical
        for (const TPinMenuItem &item : p->MenuModel()) {
            // Takes top-level functions and each group's items; a group itself carries no caption
            // to show on a pin.
            std::vector<const TPinMenuItem *> functions;
            if (item.kind == TPinMenuItem::Kind::Function)
                functions.push_back(&item);
            for (const TPinMenuItem &sub : item.items)
                functions.push_back(&sub);
            for (const TPinMenuItem *f : functions) {
                // Opens the menu for the pin before each pick, so the click is assigned to that
                // pin.
                p->PopupMenu1Popup(pin);
                p->PinAssignClick(p->FunctionItem(f->code));
                TPin *button = p->Pins[static_cast<std::size_t>(pin)];
                // A pin shows at most the first 12 characters of the caption, with blanks trimmed.
                EXPECT_EQ(button->text(), f->caption.left(12).trimmed());
                EXPECT_TRUE(fits(button)) << pin << " " << f->caption.toStdString();
            }
        }
    }
}

TEST(AdapterPage, PinMenusFollowTheSettings)
{
    AdapterWorld w;
    Settings settings(w.dir.path());
    auto *p = w.page.get();
    auto *menu = p->PopupMenu1;

    // Pin 2's default values give the GPIO group, then Reset, the separator and the pin's name as
    // a disabled header.
    ASSERT_TRUE(p->PopupMenu1Popup(2));
    EXPECT_EQ(Visible(menu), QStringList({"GPIO[IN_PULLUP,IN_PULLDOWN,IN_NOPULL,OUT_PULLUP,OUT_PULLDOWN,"
                                          "OUT_NOPULL,EXTI]",
                                          "Reset", "-", "PC13"}));
    EXPECT_FALSE(p->HeaderItem()->isEnabled());
    ASSERT_TRUE(p->PopupMenu1Popup(12));
    EXPECT_EQ(Visible(menu).size(), 5);
    EXPECT_TRUE(Visible(menu)[1].startsWith("USART[USART1_TX,"));
    // A pin whose values offer no function gets no menu, and the call returns false.
    EXPECT_FALSE(p->PopupMenu1Popup(21)) << "PB10 offers nothing: no menu";

    // Per-pin values are read again at each popup, so the change shows without rebuilding the
    // menus.
    settings.config.WriteString(Keys::Adapter::Section, "Pin12Values", "ADC_IN");
    ASSERT_TRUE(p->PopupMenu1Popup(12));
    EXPECT_EQ(Visible(menu), QStringList({"ADC_IN", "Reset", "-", "PA2"}));
    settings.config.WriteString(Keys::Adapter::Section, "Pin12Values", "gpio:IN_PULLUP");
    ASSERT_TRUE(p->PopupMenu1Popup(12)) << "a list that matches nothing still opens the menu";
    EXPECT_EQ(Visible(menu), QStringList({"Reset", "-", "PA2"})) << "the match is case-sensitive";

    // A new PinValues takes effect at the next CreateMenus.
    settings.config.WriteString(Keys::Adapter::Section, "PinValues", "ADC_IN");
    // Only the rebuild makes code 1 name ADC_IN; until then the codes still come from the default
    // list.
    p->CreateMenus();
    EXPECT_EQ(p->FunctionItem(1)->text(), "ADC_IN");
    EXPECT_EQ(p->ResetItem()->text(), "Reset");
}

TEST(AdapterPage, ChoosingResettingAndCheckMarks)
{
    AdapterWorld w;
    auto *p = w.page.get();
    ChannelSpy panel(TDevicePage::StatusPanel2Channel);
    ASSERT_TRUE(p->PopupMenu1Popup(12));
    // Triggering an item assigns its code to the pin the menu was opened for and shows its caption
    // in the highlight colour.
    p->FunctionItem(10)->trigger();
    EXPECT_EQ(p->Pins[12]->text(), "USART1_TX");
    EXPECT_EQ(p->Pins[12]->TextColor(), p->palette().color(QPalette::Highlight));
    EXPECT_EQ(p->PinData.Code(12), 10);
    // Hovering a pin posts "pin:code" to the status panel channel, here "12:10".
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(p->Pins[12], &enter);
    EXPECT_EQ(panel.Texts().value(0), "12:10");
    ASSERT_TRUE(p->PopupMenu1Popup(12));
    EXPECT_EQ(Checked(p->PopupMenu1), QStringList({"USART", "USART1_TX"}));

    ASSERT_TRUE(p->PopupMenu1Popup(2));
    EXPECT_TRUE(Checked(p->PopupMenu1).isEmpty()) << "an unassigned pin checks nothing";
    p->FunctionItem(1)->trigger();
    ASSERT_TRUE(p->PopupMenu1Popup(2));
    EXPECT_EQ(Checked(p->PopupMenu1), QStringList({"GPIO", "IN_PULLUP"}));

    // Reset sets the code back to 0, shows the pin's name again and clears the colour to an
    // invalid one.
    p->ResetItem()->trigger();
    EXPECT_EQ(p->PinData.Code(2), 0);
    EXPECT_EQ(p->Pins[2]->text(), "PC13");
    EXPECT_FALSE(p->Pins[2]->TextColor().isValid());
    ASSERT_TRUE(p->PopupMenu1Popup(2));
    EXPECT_TRUE(Checked(p->PopupMenu1).isEmpty());
}

TEST(AdapterPage, ChainAndReplyAreAuthoritative)
{
    AdapterWorld w;
    SetCaptureSwitches(true, false, false);
    std::array<std::uint8_t, 48> pins{};
    // Array index n − 1 holds pin n's code.
    pins[1] = 1;   // pin 2 IN_PULLUP
    pins[11] = 10; // pin 12 USART1_TX
    // An unknown code is kept in PinData, while the pin shows its name because no item carries it.
    pins[29] = 77; // pin 30: a code no item carries
    RunChain(w, pins);
    EXPECT_EQ(Heads(w.Frames()),
              (std::vector<std::vector<std::uint8_t>>{RFWVer, Ack145, RAdapterConf, Ack146}));
    for (const auto &f : w.Frames())
        EXPECT_TRUE(f.Valid) << f.Error.toStdString();
    EXPECT_EQ(w.Dev().VersionString(), "1.2.3.4");
    const QStringList trace = w.Trace();
    EXPECT_EQ(trace.filter("[IN][FWVER]Header:[41 00 91]Payload:[01 02 03 04]").size(), 1)
        << trace.join('\n').toStdString();
    EXPECT_EQ(trace.filter("[IN][SCONF]Header:[41 01 92]Payload:[00 01 00").size(), 1);

    auto *p = w.page.get();
    // Pin updates arrive through posted events, so the page is read only once code 10 has landed.
    ASSERT_TRUE(ProcessUntil([&] { return p->PinData.Code(12) == 10; }));
    EXPECT_EQ(p->Pins[12]->text(), "USART1_TX");
    EXPECT_EQ(p->Pins[2]->text(), "IN_PULLUP");
    EXPECT_EQ(p->Pins[30]->text(), "PA9");
    EXPECT_EQ(p->PinData.Code(30), 77);

    // One edit, then Save: every other pin goes back as it came.
    ASSERT_TRUE(p->PopupMenu1Popup(13));
    p->FunctionItem(11)->trigger();
    w.box.Firmware->ClearFrames();
    // The Save payload is the 48 received codes with only pin 13 changed, so the unknown 77 goes
    // back unchanged.
    p->findChild<QPushButton *>("btnSave")->click();
    ASSERT_TRUE(w.WaitFrames(1));
    auto expected = pins;
    expected[12] = 11;
    EXPECT_EQ(w.Frames()[0].Payload, std::vector<std::uint8_t>(expected.begin(), expected.end()));
    EXPECT_TRUE(w.Frames()[0].Valid) << w.Frames()[0].Error.toStdString();
}

TEST(AdapterPage, SaveFramesGolden)
{
    AdapterWorld w;
    RunChain(w);
    auto *p = w.page.get();
    // Each save clears the captured frames first, so frame 0 is the Save frame.
    auto save = [&] {
        w.box.Firmware->ClearFrames();
        p->btnSaveClick();
        EXPECT_TRUE(w.WaitFrames(1));
        return Head(w.Frames().at(0), 60);
    };
    std::array<std::uint8_t, 48> pins{};
    EXPECT_EQ(save(), Saved(pins, {0, 0, 0, 0}));
    ASSERT_TRUE(p->PopupMenu1Popup(12));
    p->FunctionItem(10)->trigger();
    pins[11] = 10;
    EXPECT_EQ(save(), Saved(pins, {0x01, 0x85, 0x37, 0x06}));
    // Gives pin n the code n, so a CRC that mixed up positions would differ.
    for (int n = 1; n <= 48; ++n) {
        p->PinData.SetCode(n, static_cast<std::uint8_t>(n));
        pins[static_cast<std::size_t>(n - 1)] = static_cast<std::uint8_t>(n);
    }
    EXPECT_EQ(save(), Saved(pins, {0x5F, 0xBE, 0x49, 0x81}));
    const QByteArray check("123456789");
    // Pins FirmwareCrc on the nine ASCII digits, so a changed CRC fails here as well as in the
    // frame comparisons.
    EXPECT_EQ(FirmwareCrc(reinterpret_cast<const std::uint8_t *>(check.data()), 9), 0x2DFD2D88u);
}

TEST(AdapterPage, RepliesOnAWorkerThreadAndNoSendWhileHidden)
{
    // The page starts hidden, so selecting the adapter only holds the device.
    AdapterWorld w(false, false);
    w.Plug();
    auto *p = w.page.get();
    w.page->SelectAdapter(true);
    w.Settle();
    EXPECT_TRUE(w.Frames().empty()) << "nothing is asked while the tab is hidden";

    std::array<std::uint8_t, 64> version{0, 0x91, 1, 2, 3, 4};
    std::array<std::uint8_t, 64> conf{1, 0x92};
    // Pin n's code sits at byte 2 + (n − 1), after the kind and request bytes.
    conf[2 + 11] = 10;
    std::array<std::uint8_t, 64> other{2, 0x93, 9};
    std::array<std::uint8_t, 64> live{};
    // Reports are handed in from another thread, among them one under report id 0x01 and one of
    // another kind.
    std::thread worker([&] {
        p->HandleAdapterReport(w.Dev().HidDev(), 0x41, version.data(), 63);
        p->HandleAdapterReport(w.Dev().HidDev(), 0x01, live.data(), 63);
        p->HandleAdapterReport(w.Dev().HidDev(), 0x41, other.data(), 63);
        p->HandleAdapterReport(w.Dev().HidDev(), 0x41, conf.data(), 63);
    });
    worker.join();
    // The version is read right after the join, before any event runs; the pins need events, hence
    // the wait below.
    EXPECT_EQ(w.Dev().VersionString(), "1.2.3.4");
    ASSERT_TRUE(ProcessUntil([&] { return p->PinData.Code(12) == 10; }));
    EXPECT_EQ(p->Pins[12]->text(), "USART1_TX");
}

// Unplugged, the adapter's assignment leaves the pins: each shows its name in the default colour,
// and a reply of the adapter that comes late changes nothing.
TEST(AdapterPage, UnpluggedThePinsShowTheirNames)
{
    AdapterWorld w;
    std::array<std::uint8_t, 48> pins{};
    pins[1] = 1;   // pin 2 IN_PULLUP
    pins[11] = 10; // pin 12 USART1_TX
    RunChain(w, pins);
    auto *p = w.page.get();
    ASSERT_TRUE(ProcessUntil([&] { return p->PinData.Code(12) == 10; }));
    ASSERT_TRUE(p->Pins[12]->TextColor().isValid());
    // The handle is kept so a report can still be handed in under the unplugged device.
    const TJvHidDevicePtr gone = w.Dev().HidDev();

    w.backend->unplug(w.box.Device);
    ASSERT_TRUE(ProcessUntil([&] { return !w.Dev().HidDev(); }));
    std::array<std::uint8_t, 64> conf{1, 0x92};
    conf[2 + 11] = 10;
    p->HandleAdapterReport(gone, 0x41, conf.data(), 63);
    bool drained = false;
    // A queued call that runs after everything posted before it, so any update the late reply
    // posted has run before the checks.
    QMetaObject::invokeMethod(
        qApp, [&] { drained = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(ProcessUntil([&] { return drained; }));
    for (int pin = 1; pin <= PinCount; ++pin) {
        EXPECT_EQ(p->Pins[pin]->text(), GetPinName(pin)) << pin;
        EXPECT_FALSE(p->Pins[pin]->TextColor().isValid()) << pin;
        EXPECT_EQ(p->PinData.Code(pin), 0) << pin;
    }
    // Unplugged, the page shows a zero VID/PID.
    EXPECT_EQ(p->AdapterVIDPID->text(), "0000/0000");
}

TEST(AdapterPage, SaveWithoutDeviceSaysSo)
{
    AdapterWorld w;
    DeviceLogCapture log;
    // Without a device, Save logs a send failure instead of writing anything.
    w.page->btnSaveClick();
    EXPECT_TRUE(
        ProcessUntil([&] { return !log.Window().filter("Failed to send data to device").isEmpty(); }));
}
