// The device's replies (report 0x41) and live reports (report 1), each record decoder by object and
// command: the bytes go in through the HID intake's data entry, as the transport hands them over, and
// reach the device pages (pedals, handbrake, shifter, steering wheel, button box, motion, adapter)
// and the wheel base's Base page as the intake routes them; the records they decode are then shown on the
// page.
//
// Every input starts from the same state. After an input the device's request bookkeeping (pending
// ids, marks) and version are put back as a page just made has them; a page that still differs from
// one just made (queued requests, selection, calibration, enabled state) is made anew and takes its device again as after a replug, and the
// target checks that it is then as the first page was. So what one input left in a page (a refused
// firmware, a pending request, a flag) cannot hide a decoder from the next. (Making a page costs
// about a tenth of a second: inputs that leave nothing behind keep theirs.)
// The request book, which decides whose request a reply answers, is put back too: before each
// input the device has no request in it and no ask out on its wire, and its clock stands still. A
// page's own reads (on its making, after a reply) leave asks out that the emulated firmware's
// replies never answer here; left in the book, they would take the next reply of their id as
// awaited or drop it as stale, and expire after their lifetime on the wall clock, so what reached a
// decoder would depend on the inputs before and on how fast they ran.
//
// Input: byte 0 picks the device (modulo eight, 7 the wheel base); byte 1: bit 0 set for a live report, else
// a reply; bit 1 marks the reply's request id (its byte 1) pending and puts a read of it out on the
// wire, as a page's request does, bits 2 and 3 mark the version and the configuration requests.
// The rest is the report after its id byte.
// Owns: Source/MainWindow/uHidIntake.cpp THidIntake::HIDCtlDeviceData
// Owns: Source/Pages/uDevicePage.cpp TDevicePage::DeliverReport TDevicePage::HandleReply TDevicePage::HandleLiveReport TDevicePage::HandleVersionReply TDevicePage::HandleChainVersionReply
// Owns: Source/Pages/fPedal.cpp TFramePedal::HandleReply TFramePedal::HandleCurveReply TFramePedal::HandleLiveReport
// Owns: Source/Devices/uPedal.cpp TPedal::Decode
// Owns: Source/Pages/fHandbrake.cpp TFrameHandbrake::HandleReply TFrameHandbrake::HandleLiveReport
// Owns: Source/Devices/uHandbrake.cpp THandbrake::Decode
// Owns: Source/Pages/fShifterNewReports.cpp TFrameShifter::HandleShifterReport TFrameShifter::HandleReply TFrameShifter::HandleLiveReport
// Owns: Source/Devices/uShifter.cpp TShifterConfig::Decode TShifterPosReport::Decode TShifterReport::Decode
// Owns: Source/Pages/fWheel.cpp TFrameWheel::HandleWheelReport TFrameWheel::HandleReply TFrameWheel::HandleLiveReport TSteeringWheelConfig::Decode TSteeringWheelReport::Decode TWheelPosReport::Decode
// Owns: Source/Pages/fButtonBox.cpp TFrameButtonBox::HandleButtonBoxReport TFrameButtonBox::HandleReply TFrameButtonBox::HandleLiveReport TButtonBoxConfig::Decode TButtonList::Decode
// Owns: Source/Pages/fMotion.cpp TFrameMotion::HandleMotionReport TFrameMotion::HandleReply TFrameMotion::HandleLiveReport TMotionDevConfig::Decode TBeltTensionConfig::Decode TMotionStatusReport::Decode
// Owns: Source/Pages/fAdapter.cpp TFrameAdapter::HandleAdapterReport TFrameAdapter::HandleReply
// Owns: Source/Pages/fWheelBaseRecords.cpp TFrameBase::HandleWheelBaseReport TFrameBase::HandleLiveReport TFrameBase::HandleReply TFrameBase::HandleHardwareAndSharedPkts
// Owns: Source/Devices/uWheelBase.cpp DecodeWheelBaseLive

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uRequestBook.h"
#include "Devices/uWheelBase.h"
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uEventBus.h"
#include "MainWindow/uHidIntake.h"
#include "Pages/fAdapter.h"
#include "Pages/fButtonBox.h"
#include "Pages/fHandbrake.h"
#include "Pages/fHardware.h"
#include "Pages/fMotion.h"
#include "Pages/fPedal.h"
#include "Pages/fShifterNew.h"
#include "Pages/fWheel.h"
#include "Pages/fWheelBase.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"
#include "support/FuzzSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

// What an input can leave in a page that the target can see.
struct TPageState
{
    std::map<QString, QString> requestQ;
    std::vector<std::uint8_t> requests; // pending ids
    std::vector<std::uint8_t> queued;   // ids of queued requests
    QString version;
    bool calibrating = false;
    bool held = false;
    int selected = 0;
    QStringList items;
    bool enabled = false;
    bool operator==(const TPageState &) const = default;
};

TPageState StateOf(const QWidget &page, TvDevice &dev)
{
    TPageState s;
    s.requestQ = dev.RequestQ.Snapshot();
    for (int id = 0; id < 256; ++id) {
        if (dev.Requests.Contains(std::uint32_t(id)))
            s.requests.push_back(std::uint8_t(id));
        if (dev.CmdQueue.Exists(std::uint8_t(id)))
            s.queued.push_back(std::uint8_t(id));
    }
    s.version = dev.VersionString();
    s.calibrating = dev.Calibrating.load();
    s.held = dev.HidDev() != nullptr;
    if (const auto *p = qobject_cast<const TDevicePage *>(&page)) {
        s.selected = p->SelectorModel().ItemIndex();
        s.items = p->SelectorModel().Items();
    }
    s.enabled = page.isEnabled();
    return s;
}

struct TSlot
{
    TDeviceType type;
    std::uint16_t pid;
    TFirmwareProfile (*profile)(std::uint16_t);
    std::unique_ptr<TDevicePage> (*make)();
    std::unique_ptr<TDevicePage> page;
    TFirmwareDevice box;
    std::optional<TPageState> fresh; // of the first page holding its device
    TJvHidDevicePtr hid;             // the device it held
};

struct TWorld
{
    std::shared_ptr<VirtualHidBackend> backend = std::make_shared<VirtualHidBackend>();
    std::unique_ptr<TJvHidDeviceController> ctl;
    std::unique_ptr<TDeviceManager> mgr;
    std::unique_ptr<THidIntake> intake;
    std::vector<TSlot> devices;
    // The wheel base: opened and held by the intake, its reports handed to the Base page.
    TBrimConfig config;
    std::atomic<bool> connecting{false};
    std::atomic<bool> waitingGeneral{false};
    std::atomic<int> ackCount{0};
    std::unique_ptr<TFrameHardware> hardware;
    std::unique_ptr<TFrameBase> base;
    TFirmwareDevice baseBox;
    TJvHidDevicePtr baseHid;
    std::optional<TPageState> baseFresh;
    // The page the intake sees on show: the Base page while a wheel-base report goes in (its route
    // holds back the other devices' live reports), none otherwise.
    std::atomic<int> activePage{-1};
};

TWorld *g_world = nullptr;

// The request book's time for every device of the target: nothing asked expires or is asked again
// while a run goes on, however slowly it runs.
void StopReplyClock(TvDevice &dev)
{
    dev.SetReplyClock([] { return std::int64_t(0); });
}

// The device as a page just made has it in the request book, whatever earlier inputs and the
// pages' own reads left there: no request, and no ask out on its wire.
void ClearRequestBook(TvDevice &dev, const TJvHidDevicePtr &hid)
{
    TRequestBook &book = TRequestBook::Instance();
    book.EndAll(&dev);
    // Each claim answers one ask: an ask of a request ended above claims as stale.
    for (int id = 0; id < 256; ++id)
        for (;;) {
            const TRequestBook::TClaim claim = book.Claim(hid, static_cast<std::uint8_t>(id));
            if (!claim.Owner && !claim.Stale)
                break;
        }
    FUZZ_CHECK(book.AsksOut(hid) == 0);
    FUZZ_CHECK(book.Awaited(&dev).empty());
}

void RunQueued(const std::function<bool()> &until, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    do
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    while (!until() && clock.elapsed() < timeoutMs);
}

template <class TPage> std::unique_ptr<TDevicePage> MakePage()
{
    return std::make_unique<TPage>();
}

// A page as the program makes it, on show.
void MakeDevicePage(TSlot &s)
{
    s.page = s.make();
    // The protocol's waits (before an acknowledgement, between chained requests) only slow it.
    s.page->Device().SetDelay([](int, std::stop_token) { return true; });
    StopReplyClock(s.page->Device());
    s.page->show();
}

// The device's page made anew, holding the device again as after a replug: the intake lets the
// device go (the old page hears of its removal), then the new page takes its arrival.
void RenewDevicePage(TWorld *w, TSlot &s)
{
    // An input may have made the page let its device go already (a refused firmware).
    if (s.page->Device().HidDev()) {
        w->intake->HIDCtlDeviceUnplug(s.hid);
        RunQueued([&s] { return s.page->Device().HidDev() == nullptr; }, 30000);
    }
    // The intake here has no controller of its own to give the device back to.
    TJvHidDevicePtr back = s.hid;
    if (back->IsCheckedOut())
        w->ctl->CheckIn(back);
    s.page.reset();
    MakeDevicePage(s);
    EventBus::instance().post(TDeviceEvent(s.hid), ArrivalContext(s.type));
    RunQueued([&s] { return s.page->Device().HidDev() != nullptr; }, 30000);
    if (!s.page->Device().HidDev())
        FuzzFail("a device page did not take its emulated device again");
    FUZZ_CHECK(StateOf(*s.page, s.page->Device()) == *s.fresh);
}

// The wheel base's Base page and the Hardware page beside it, holding the emulated base.
void MakeBasePages(TWorld *w)
{
    w->base.reset();
    w->hardware.reset();
    w->connecting = false;
    w->waitingGeneral = false;
    w->ackCount = 0;
    LoadingFlags.Clear();
    SaveDelayElapsed = true;
    TWheelBaseHost baseHost;
    baseHost.WheelBaseConnecting = &w->connecting;
    baseHost.AckCount = &w->ackCount;
    baseHost.WaitingGeneralConfig = &w->waitingGeneral;
    baseHost.ActiveTheme = [] { return 0; };
    w->hardware = std::make_unique<TFrameHardware>();
    w->base = std::make_unique<TFrameBase>(baseHost, w->hardware.get());
    w->base->Device().SetDelay([](int, std::stop_token) { return true; });
    StopReplyClock(w->base->Device());
    // A reply never waits on a dialog here: the calibration question is answered "no".
    w->base->ConfirmCalibration = [](const QString &) { return 101; };
    w->base->show();
    w->base->Base().SetHidDev(w->baseHid);
    w->base->Base().DirectDriveCheck();
    w->base->Base().SetVersion({1, 0, 2, 7});
}

void BuildWorld()
{
    auto *w = new TWorld;
    w->ctl = std::make_unique<TJvHidDeviceController>(w->backend);
    w->mgr = std::make_unique<TDeviceManager>();
    w->mgr->SetVendorIds({VendorIds});
    HIDCtl = w->ctl.get();
    DeviceManager = w->mgr.get();

    struct TKind
    {
        TDeviceType type;
        std::uint16_t pid;
        TFirmwareProfile (*profile)(std::uint16_t);
        std::unique_ptr<TDevicePage> (*make)();
    };
    const TKind kinds[] = {
        {TDeviceType::typPedal, 0x8000, PedalFirmware, MakePage<TFramePedal>},
        {TDeviceType::typHandbrake, 0xA3DE, HandbrakeFirmware, MakePage<TFrameHandbrake>},
        {TDeviceType::typShifter, 0xA3D7, ShifterFirmware, MakePage<TFrameShifter>},
        {TDeviceType::typWheel, 0xA3D9, SteeringWheelFirmware, MakePage<TFrameWheel>},
        {TDeviceType::typButtonBox, 0xA3DC, ButtonBoxFirmware, MakePage<TFrameButtonBox>},
        {TDeviceType::typMotion, 0xA3DD, MotionFirmware, MakePage<TFrameMotion>},
        {TDeviceType::typAdapter, 0xA3DB, AdapterFirmware, MakePage<TFrameAdapter>},
    };
    for (const TKind &k : kinds) {
        TSlot slot{k.type, k.pid, k.profile, k.make, {}, {}};
        MakeDevicePage(slot);
        w->devices.push_back(std::move(slot));
    }
    // Arrivals go to the page of the device's type; what the emulated firmware sends by itself is
    // not delivered: the fuzzer's input is the only report the pages see.
    w->ctl->SetOnArrival([w](const TJvHidDevicePtr &dev) {
        for (const TSlot &s : w->devices)
            if (s.pid == dev->Attributes().ProductID)
                EventBus::instance().post(TDeviceEvent(dev), ArrivalContext(s.type));
    });
    for (TSlot &s : w->devices) {
        s.box = PlugFirmwareDevice(*w->backend, s.profile(s.pid));
        s.box.Firmware->SetVersion({1, 2, 3, 4});
    }
    w->ctl->DeviceChange();
    RunQueued(
        [w] {
            for (const TSlot &s : w->devices)
                if (!s.page->Device().HidDev())
                    return false;
            return true;
        },
        30000);
    for (TSlot &s : w->devices) {
        if (!s.page->Device().HidDev())
            FuzzFail("a device page did not take its emulated device");
        s.fresh = StateOf(*s.page, s.page->Device());
        s.hid = s.page->Device().HidDev();
    }

    w->config.SetPath(QString::fromStdString(FuzzWorkDir()) + QStringLiteral("ZAVConfig.ini"));
    SetConfigFile(&w->config);
    w->baseBox = PlugFirmwareDevice(*w->backend, WheelBaseFirmware(0xA3D5));
    w->baseBox.Firmware->SetVersion({1, 0, 2, 7});
    w->ctl->DeviceChange();
    if (!w->ctl->CheckOutByID(w->baseHid, 0x6699, 0xA3D5))
        FuzzFail("the emulated wheel base could not be opened");
    MakeBasePages(w);
    w->baseFresh = StateOf(*w->base, w->base->Device());

    THidIntakeHost host;
    host.ActivePageTag = [w] { return w->activePage.load(); };
    host.CountDfuDevices = [] { return 0; };
    // Through the world, not a page: the Base page is made anew for every input.
    host.HandleWheelBaseReport = [w](const TJvHidDevicePtr &dev, std::uint8_t id, const std::uint8_t *bytes,
                                     std::uint16_t length, int intf) {
        w->base->HandleWheelBaseReport(dev, id, bytes, length, intf);
    };
    w->intake = std::make_unique<THidIntake>(std::move(host), *w->mgr, nullptr);
    g_world = w;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_device_reports";
    static char *argv[] = {name, nullptr};
    // Kept for the life of the process: the pages and Qt's statics refer to it until exit.
    new QApplication(argc, argv);
    FuzzInit();
    BuildWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2 || size - 2 > 0xFFFF)
        return 0;
    // Device 0..6 a page's, 7 the wheel base.
    const std::size_t which = data[0] % (g_world->devices.size() + 1);
    const bool toBase = which == g_world->devices.size();
    const std::uint8_t how = data[1];
    const std::uint8_t reportId = (how & 1) ? TDevicePage::LiveReportId : TDevicePage::ReplyReportId;
    // A copy of exactly the report's size, so a read past its end is caught.
    const std::vector<std::uint8_t> report(data + 2, data + size);
    const auto length = static_cast<std::uint16_t>(report.size());

    TvDevice &dev = toBase ? g_world->base->Device() : g_world->devices[which].page->Device();
    const TJvHidDevicePtr hid = dev.HidDev();
    g_world->activePage = toBase ? PageTags::Base : -1;
    ClearRequestBook(dev, hid);
    if (reportId == TDevicePage::ReplyReportId) {
        // The intake reads a base's reply id after the interface's offset.
        const std::size_t at = toBase ? std::size_t(ReplyDataOffset(1)) + 1 : 1;
        if ((how & 2) && length > at) {
            // Marked pending as a page marks its request before sending it (the Base page drops a
            // reply whose id is not), and the read out on the wire that the reply answers.
            dev.Requests.Add(report[at]);
            dev.RequestQ.SetValue(QString::number(report[at]), QStringLiteral("1"));
            constexpr std::uint8_t ReadAction = 0x00;
            const TRequestBook::TQuestion question{ReadAction, 0, report[at - 1], report[at]};
            TRequestBook::Instance().Ask(&dev, hid, question, TRequestBook::TAskKind::Request, true, {});
        }
        if (how & 4)
            dev.Requests.Add(TReqId::FWVersion);
        if (how & 8)
            dev.Requests.Add(TReqId::Config);
    }
    // The intake catches and logs what a handler throws; nothing may escape it.
    FuzzNeverThrows([&] { g_world->intake->HIDCtlDeviceData(hid, reportId, report.data(), length); });
    // What the pages queued for the GUI thread: the decoded records shown in their controls.
    QCoreApplication::processEvents();
    // The next input finds the page as it was made: its bookkeeping put back as a fresh page's, and
    // a page that still differs made anew.
    const TPageState &fresh = toBase ? *g_world->baseFresh : *g_world->devices[which].fresh;
    dev.Requests.Clear();
    for (const std::uint8_t id : fresh.requests)
        dev.Requests.Add(id);
    dev.RequestQ.Clear();
    for (const auto &[name, value] : fresh.requestQ)
        dev.RequestQ.SetValue(name, value);
    dev.SetVersionString(fresh.version);
    dev.SetVersion(TVersionReport{});
    if (toBase) {
        if (StateOf(*g_world->base, g_world->base->Device()) != *g_world->baseFresh) {
            MakeBasePages(g_world);
            FUZZ_CHECK(StateOf(*g_world->base, g_world->base->Device()) == *g_world->baseFresh);
        }
    } else {
        TSlot &slot = g_world->devices[which];
        if (StateOf(*slot.page, slot.page->Device()) != *slot.fresh) {
            RenewDevicePage(g_world, slot);
        }
    }
    return 0;
}
