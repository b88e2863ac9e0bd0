// The device's replies (report 0x41) and live reports (report 1), each record decoder by object and
// command: the bytes go in through the HID intake's data entry, as the transport hands them over, and
// reach the device pages (pedals, handbrake, shifter, steering wheel, button box, motion, adapter)
// and the wheel base's Base page as the intake routes them; the records they decode are then shown on the
// page. The wheel base's live and version decoders are fed the same bytes.
//
// Input: byte 0 picks the device (modulo eight, 7 the wheel base); byte 1: bit 0 set for a live report, else
// a reply; bit 1 marks the reply's request id (its byte 1) as awaited, bits 2 and 3 the version and the
// configuration requests. The rest is the report after its id byte.

#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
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

#include <memory>
#include <vector>

namespace {

struct TSlot
{
    TDeviceType type;
    std::uint16_t pid;
    TFirmwareProfile (*profile)(std::uint16_t);
    std::unique_ptr<TDevicePage> page;
    TFirmwareDevice box;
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
    // The page the intake sees on show: the Base page while a wheel-base report goes in (its route
    // holds back the other devices' live reports), none otherwise.
    std::atomic<int> activePage{-1};
};

TWorld *g_world = nullptr;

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
        TSlot slot{k.type, k.pid, k.profile, k.make(), {}};
        // The protocol's waits (before an acknowledgement, between chained requests) only slow it.
        slot.page->Device().SetDelay([](int, std::stop_token) { return true; });
        slot.page->show();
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
    for (const TSlot &s : w->devices)
        if (!s.page->Device().HidDev())
            FuzzFail("a device page did not take its emulated device");

    w->config.SetPath(QString::fromStdString(FuzzWorkDir()) + QStringLiteral("ZAVConfig.ini"));
    SetConfigFile(&w->config);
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
    // A reply never waits on a dialog here: the calibration question is answered "no".
    w->base->ConfirmCalibration = [](const QString &) { return 101; };
    w->base->show();
    w->baseBox = PlugFirmwareDevice(*w->backend, WheelBaseFirmware(0xA3D5));
    w->baseBox.Firmware->SetVersion({1, 0, 2, 7});
    w->ctl->DeviceChange();
    if (!w->ctl->CheckOutByID(w->baseHid, 0x6699, 0xA3D5))
        FuzzFail("the emulated wheel base could not be opened");
    w->base->Base().SetHidDev(w->baseHid);
    w->base->Base().DirectDriveCheck();
    w->base->Base().SetVersion({1, 0, 2, 7});

    THidIntakeHost host;
    host.ActivePageTag = [w] { return w->activePage.load(); };
    host.CountDfuDevices = [] { return 0; };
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
    if (reportId == TDevicePage::ReplyReportId) {
        if ((how & 2) && length >= 2)
            dev.Requests.Add(report[1]);
        if (how & 4)
            dev.Requests.Add(TReqId::FWVersion);
        if (how & 8)
            dev.Requests.Add(TReqId::Config);
    }
    // The intake catches and logs what a handler throws; nothing may escape it.
    FuzzNeverThrows([&] { g_world->intake->HIDCtlDeviceData(hid, reportId, report.data(), length); });
    // What the pages queued for the GUI thread: the decoded records shown in their controls.
    QCoreApplication::processEvents();
    dev.Requests.Clear();

    // The wheel base's decoders of the same bytes.
    TWheelBaseLive live;
    DecodeWheelBaseLive(report, live);
    QString version;
    ParseVersionReport(0xA3D6, reportId, version, length, report.data());
    return 0;
}
