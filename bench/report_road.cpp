// Frames built and checked per second, and the whole report road over virtual devices: firmware
// stream -> reader -> report queue -> handler thread -> intake routing -> bus -> device object ->
// page handler with the rate-limit test. Each device streams 1000 live reports/s while the host
// reads its firmware version 50 times a second; every 0x41 reply must arrive.
//
// CPU per report is the whole process's CPU time over the reports the device objects handled, so
// it includes the emulated firmware producing them; BM_FirmwareOnly measures that share alone.
#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uPacketConsts.h"
#include "Devices/uRateLimiter.h"
#include "MainWindow/uHidIntake.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>

namespace {

constexpr int kLiveRate = 1000;     // reports/s per device
constexpr int kReadsPerSecond = 50; // version reads per device
constexpr auto kWindow = std::chrono::seconds(1);

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool ProcessUntil(const std::function<bool()> &pred, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct TDeviceKind
{
    TDeviceType type;
    TFirmwareProfile profile;
    std::span<const std::uint32_t> ids;
};

// Eight devices of seven types, as a well-equipped rig has them.
std::vector<TDeviceKind> Kinds()
{
    return {
        {TDeviceType::typPedal, PedalFirmware(0x8000), PedalIds},
        {TDeviceType::typHandbrake, HandbrakeFirmware(), HandbrakeIds},
        {TDeviceType::typShifter, ShifterFirmware(0x7000), ShifterIds},
        {TDeviceType::typButtonBox, ButtonBoxFirmware(), ButtonBoxIds},
        {TDeviceType::typWheel, SteeringWheelFirmware(), WheelIds},
        {TDeviceType::typMotion, MotionFirmware(), MotionIds},
        {TDeviceType::typAdapter, AdapterFirmware(0x9000), AdapterIds},
        {TDeviceType::typPedal, PedalFirmware(0xA3DF), PedalIds},
    };
}

struct TRoad
{
    std::shared_ptr<VirtualHidBackend> backend = std::make_shared<VirtualHidBackend>();
    std::int64_t nowMs = 0;
    std::unique_ptr<TJvHidDeviceController> ctl;
    std::unique_ptr<TDeviceManager> mgr;
    TRateLimiter limiter;
    std::vector<std::unique_ptr<TvDevice>> objects;
    std::vector<TFirmwareDevice> devices;
    std::unique_ptr<THidIntake> intake;
    std::atomic<bool> suspended{false}, connecting{false}, waiting{false};
    std::atomic<int> reading{0};

    std::atomic<std::uint64_t> live{0}, replies{0}, limited{0};

    explicit TRoad(int count)
    {
        ctl = std::make_unique<TJvHidDeviceController>(backend);
        mgr = std::make_unique<TDeviceManager>(nullptr, [this] { return nowMs; });
        mgr->SetVendorIds({VendorIds});
        HIDCtl = ctl.get();
        DeviceManager = mgr.get();
        // Counted, never dropped: the benchmark measures the test, not a refusal.
        limiter.SetEnabled(true);
        limiter.SetLimit(1 << 30);

        THidIntakeHost host;
        host.ActivePageTag = [] { return PageTags::Pedal; };
        host.Suspended = &suspended;
        host.WheelBaseConnecting = &connecting;
        host.WaitingGeneralConfig = &waiting;
        host.ReadingData = &reading;
        intake = std::make_unique<THidIntake>(std::move(host), *mgr, &limiter);
        intake->Connect(*ctl);

        const auto kinds = Kinds();
        for (int i = 0; i < count; ++i) {
            const auto &kind = kinds[std::size_t(i)];
            auto obj = std::make_unique<TvDevice>(kind.type, nullptr, 40);
            obj->SetProductIds({kind.ids});
            obj->SetTab([] {});
            obj->SetTabShowing(true);
            TvDevice *o = obj.get();
            const auto pid = kind.profile.ProductId;
            obj->SetOnSelect([o, pid](bool) {
                for (const auto &d : HIDCtl->List())
                    if (d->Attributes().ProductID == pid && d->IsCheckedOut())
                        o->SetHidDev(d);
            });
            obj->SetOnDeviceData([this, o](const TJvHidDevicePtr &dev, std::uint8_t id,
                                           const std::uint8_t *data, std::uint16_t size) {
                if (IsRateLimited(&limiter, dev, id, data, size)) {
                    ++limited;
                    return;
                }
                if (id == 1) {
                    o->Stats.IncCounter();
                    o->Stats.CalcRate();
                    ++live;
                } else if (id == 0x41 && size >= 6 && data[1] == 0xF1) {
                    ++replies;
                }
            });
            objects.push_back(std::move(obj));
            devices.push_back(PlugFirmwareDevice(*backend, kind.profile));
            devices.back().Firmware->SetLiveData({1, 2, 3, 4, 5, 6, 7, 8});
            // Each arrival waits for the previous one's notification cooldown; end it at once.
            ProcessUntil([&] {
                nowMs += 2500;
                mgr->NotiDelay().Tick();
                return objects.back()->HidDev() != nullptr;
            });
        }
    }

    ~TRoad()
    {
        intake.reset();
        for (auto dev : ctl->List())
            if (dev->IsCheckedOut())
                ctl->CheckIn(dev);
        objects.clear();
        HIDCtl = nullptr;
        DeviceManager = nullptr;
    }
};

void BM_BuildReadFrame(benchmark::State &state)
{
    std::uint8_t id = 0;
    for (auto _ : state) {
        auto frame = BuildReadRequest(6, 0x03, 0, ++id).Bytes();
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildReadFrame);

void BM_BuildWriteFrameWithCrc(benchmark::State &state)
{
    TRawPayload<50> payload;
    for (std::size_t i = 0; i < payload.Bytes.size(); ++i)
        payload.Bytes[i] = std::uint8_t(i);
    for (auto _ : state) {
        ++payload.Bytes[0];
        auto frame = BuildWrite(6, 0x03, 0, payload).Bytes();
        benchmark::DoNotOptimize(frame);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildWriteFrameWithCrc);

void BM_CheckFrame(benchmark::State &state)
{
    TRawPayload<52> payload;
    for (std::size_t i = 0; i < payload.Bytes.size(); ++i)
        payload.Bytes[i] = std::uint8_t(i * 3);
    const auto bytes = BuildWrite(0, 0xF9, 8, payload).Bytes();
    const auto profile = PedalFirmware();
    for (auto _ : state) {
        auto f = ParseFirmwareFrame(bytes.data(), bytes.size(), profile);
        benchmark::DoNotOptimize(f.Valid);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckFrame);

void BM_ReportRoad(benchmark::State &state)
{
    const int count = int(state.range(0));
    TRoad road(count);
    if (int(road.objects.size()) != count || road.objects.back()->HidDev() == nullptr) {
        state.SkipWithError("devices did not arrive");
        return;
    }
    std::uint64_t handled = 0, lost = 0, sentReplies = 0, seenReplies = 0, liveSeen = 0;
    double cpu = 0;
    for (auto _ : state) {
        const auto liveBefore = road.live.load(), repliesBefore = road.replies.load();
        std::uint64_t sentBefore = 0;
        for (auto &d : road.devices)
            sentBefore += d.Firmware->RepliesSent();
        const double cpuBefore = ProcessCpuSeconds();

        for (auto &d : road.devices)
            d.Firmware->StartStream(kLiveRate);
        // The host reads every device's firmware version at a steady pace.
        const auto period = std::chrono::microseconds(1'000'000 / kReadsPerSecond);
        const auto end = std::chrono::steady_clock::now() + kWindow;
        auto next = std::chrono::steady_clock::now();
        int reads = 0;
        while (std::chrono::steady_clock::now() < end) {
            for (std::size_t i = 0; i < road.objects.size(); ++i) {
                const auto &p = road.devices[i].Firmware->Profile();
                road.objects[i]->Recv(0, 0x00, p.Obj, 0xF1, QStringLiteral("RFWVer"), true);
            }
            ++reads;
            next += period;
            std::this_thread::sleep_until(next);
        }
        for (auto &d : road.devices)
            d.Firmware->StopStream();
        // Every reply the firmware sent reaches its device object.
        const std::uint64_t expected = std::uint64_t(reads) * road.objects.size();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (road.replies.load() - repliesBefore < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cpu += ProcessCpuSeconds() - cpuBefore;

        std::uint64_t sentAfter = 0;
        for (auto &d : road.devices)
            sentAfter += d.Firmware->RepliesSent();
        sentReplies += sentAfter - sentBefore;
        seenReplies += road.replies.load() - repliesBefore;
        liveSeen += road.live.load() - liveBefore;
        handled += (road.live.load() - liveBefore) + (road.replies.load() - repliesBefore);
    }
    for (auto &d : road.devices)
        lost += d.Binding->LostReplies();
    const double iterations = double(state.iterations());
    state.counters["cpu_us_per_report"] = handled ? cpu * 1e6 / double(handled) : 0;
    state.counters["live_per_s_per_device"] = double(liveSeen) / iterations / double(count);
    state.counters["replies_sent"] = double(sentReplies);
    state.counters["replies_handled"] = double(seenReplies);
    state.counters["replies_lost"] = double(lost + (sentReplies - std::min(sentReplies, seenReplies)));
    state.counters["rate_limited"] = double(road.limited.load());
}
BENCHMARK(BM_ReportRoad)->Arg(1)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The emulated firmware's own share: the same streams into devices nobody opened.
void BM_FirmwareOnly(benchmark::State &state)
{
    const int count = int(state.range(0));
    VirtualHidBackend backend;
    std::vector<TFirmwareDevice> devices;
    const auto kinds = Kinds();
    for (int i = 0; i < count; ++i)
        devices.push_back(PlugFirmwareDevice(backend, kinds[std::size_t(i)].profile));
    double cpu = 0;
    std::uint64_t produced = 0;
    for (auto _ : state) {
        std::uint64_t before = 0;
        for (auto &d : devices)
            before += d.Firmware->LiveReportsSent();
        const double cpuBefore = ProcessCpuSeconds();
        for (auto &d : devices)
            d.Firmware->StartStream(kLiveRate);
        std::this_thread::sleep_for(kWindow);
        for (auto &d : devices)
            d.Firmware->StopStream();
        cpu += ProcessCpuSeconds() - cpuBefore;
        for (auto &d : devices)
            produced += d.Firmware->LiveReportsSent();
        produced -= before;
    }
    state.counters["cpu_us_per_report"] = produced ? cpu * 1e6 / double(produced) : 0;
}
BENCHMARK(BM_FirmwareOnly)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
