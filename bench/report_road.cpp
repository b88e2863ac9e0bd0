// Frames built and checked per second, and the whole report road over virtual devices: emulated
// firmware -> HID poller (live state decoded in place) or handler thread (replies) -> intake
// routing -> bus -> device object -> page handler with the rate-limit test. Each device streams
// 1000 live reports/s while the host reads its firmware version 50 times a second; every 0x41
// reply must arrive, except one whose read was asked again before it came: the request book drops
// those (they answer an older request), and they are counted apart. A reply of a current read that
// is dropped fails the benchmark.
//
// The firmware of all devices runs on one thread, which wakes the host only after unlocking.
// Host CPU per report is the whole process's CPU time minus that of the same firmware run alone
// (BM_FirmwareOnly), over the live reports handled. BM_Floor is the least a host can do: one
// thread draining the same reports from every device every 2 ms, with no work per report.
#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Devices/uPacketConsts.h"
#include "Devices/uRateLimiter.h"
#include "Devices/uRequestBook.h"
#include "MainWindow/uHidIntake.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {

constexpr int kLiveRate = 1000;     // reports/s per device
constexpr int kReadsPerSecond = 50; // version reads per device
constexpr auto kWindow = std::chrono::seconds(2);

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

// The firmware of every device on one thread: each millisecond one live report per device, and
// the replies to the read requests written since the last tick. A write only queues its reply,
// as a device answers after the host's write has returned.
class TFirmwarePump : public VirtualFirmware
{
public:
    ~TFirmwarePump() override { Stop(); }

    void Add(const std::shared_ptr<VirtualHidDevice> &dev)
    {
        std::lock_guard lock(m_mutex);
        m_devices.push_back(dev);
    }
    void onOutputReport(const QByteArray &out, VirtualHidDevice &dev) override
    {
        if (out.size() < 8 || std::uint8_t(out[3]) != 0x00)
            return;
        QByteArray reply(64, 0);
        reply[0] = 0x41;
        reply[1] = out[4];
        reply[2] = out[5];
        reply[3] = 1;
        std::lock_guard lock(m_mutex);
        m_replies.emplace_back(dev.shared_from_this(), reply);
        ++m_repliesQueued;
    }

    void Start()
    {
        m_thread = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
    void Stop()
    {
        if (m_thread.joinable()) {
            m_thread.request_stop();
            m_thread.join();
        }
    }
    std::uint64_t LiveSent() const { return m_liveSent; }
    std::uint64_t RepliesSent() const { return m_repliesSent; }

private:
    void Run(std::stop_token stop)
    {
        QByteArray live(64, 0);
        live[0] = 1;
        auto next = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<VirtualHidDevice>> devices;
        std::vector<std::pair<std::shared_ptr<VirtualHidDevice>, QByteArray>> replies;
        while (!stop.stop_requested()) {
            {
                std::lock_guard lock(m_mutex);
                devices = m_devices;
                replies.swap(m_replies);
            }
            for (auto &[dev, reply] : replies)
                if (dev->injectInput(reply))
                    ++m_repliesSent;
            replies.clear();
            live[1] = char(std::uint8_t(live[1]) + 1);
            for (auto &dev : devices)
                if (dev->injectInput(live))
                    ++m_liveSent;
            next += std::chrono::microseconds(1'000'000 / kLiveRate);
            std::this_thread::sleep_until(next);
        }
    }

    std::mutex m_mutex;
    std::vector<std::shared_ptr<VirtualHidDevice>> m_devices;
    std::vector<std::pair<std::shared_ptr<VirtualHidDevice>, QByteArray>> m_replies;
    std::uint64_t m_repliesQueued = 0;
    std::atomic<std::uint64_t> m_liveSent{0};
    std::atomic<std::uint64_t> m_repliesSent{0};
    std::jthread m_thread;
};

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
    std::shared_ptr<TFirmwarePump> pump = std::make_shared<TFirmwarePump>();
    std::int64_t nowMs = 0;
    std::unique_ptr<TJvHidDeviceController> ctl;
    std::unique_ptr<TDeviceManager> mgr;
    TRateLimiter limiter;
    std::vector<std::unique_ptr<TvDevice>> objects;
    std::vector<std::shared_ptr<VirtualHidDevice>> devices;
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
            obj->SetDelay([](int, std::stop_token) { return true; });
            TvDevice *o = obj.get();
            obj->SetOnDeviceData([this, o](const TJvHidDevicePtr &dev, std::uint8_t id,
                                           const std::uint8_t *data, std::uint16_t size) {
                if (id == 1) {
                    // What a page does with live state: count it and keep the latest.
                    o->Stats.IncCounter();
                    ++live;
                    return;
                }
                if (IsRateLimited(&limiter, dev, id, data, size)) {
                    ++limited;
                    return;
                }
                if (id == 0x41 && size >= 6 && data[1] == 0xF1)
                    ++replies;
            });
            objects.push_back(std::move(obj));
            devices.push_back(backend->plug(FirmwareDeviceSpec(kind.profile)));
            devices.back()->setFirmware(pump);
            pump->Add(devices.back());
            // Each arrival waits for the previous one's notification cooldown; end it at once.
            ProcessUntil([&] {
                nowMs += 2500;
                mgr->NotiDelay().Tick();
                for (const auto &d : HIDCtl->List())
                    if (d->PnPInfo().DeviceID == devices.back()->info().PnPInfo.DeviceID && d->IsCheckedOut())
                        objects.back()->SetHidDev(d);
                return objects.back()->HidDev() != nullptr;
            });
        }
    }

    ~TRoad()
    {
        pump->Stop();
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

// Runs the pump for one window; answers the process CPU seconds it took.
template <class Between> double RunWindow(TFirmwarePump &pump, Between between)
{
    const double cpuBefore = ProcessCpuSeconds();
    pump.Start();
    between();
    pump.Stop();
    return ProcessCpuSeconds() - cpuBefore;
}

void BM_ReportRoad(benchmark::State &state)
{
    const int count = int(state.range(0));
    const int readsPerSecond = int(state.range(1));
    TRoad road(count);
    if (int(road.objects.size()) != count || road.objects.back()->HidDev() == nullptr) {
        state.SkipWithError("devices did not arrive");
        return;
    }
    // Replies the book dropped because their read was asked again before they came.
    const auto older = [&road] {
        std::uint64_t n = 0;
        for (auto &obj : road.objects)
            n += TRequestBook::Instance().OlderReplies(obj.get());
        return n;
    };
    std::uint64_t sentReplies = 0, seenReplies = 0, olderReplies = 0, liveSeen = 0, wakes = 0;
    double cpu = 0;
    for (auto _ : state) {
        const auto liveBefore = road.live.load(), repliesBefore = road.replies.load();
        const auto sentBefore = road.pump->RepliesSent();
        const auto olderBefore = older();
        const auto wakesBefore = road.ctl->PollerWakes();
        int reads = 0;
        cpu += RunWindow(*road.pump, [&] {
            // The host reads every device's firmware version at a steady pace (or only listens).
            const auto end = std::chrono::steady_clock::now() + kWindow;
            if (readsPerSecond == 0)
                std::this_thread::sleep_until(end);
            const auto period = std::chrono::microseconds(1'000'000 / std::max(readsPerSecond, 1));
            auto next = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() < end) {
                for (auto &obj : road.objects)
                    obj->Recv(0, 0x00, 0, 0xF1, QStringLiteral("RFWVer"), true);
                ++reads;
                next += period;
                std::this_thread::sleep_until(next);
            }
            // Every reply the firmware sent reaches its device object, or answered an older read.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (road.replies.load() - repliesBefore + older() - olderBefore <
                       std::uint64_t(reads) * road.objects.size() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        sentReplies += road.pump->RepliesSent() - sentBefore;
        seenReplies += road.replies.load() - repliesBefore;
        olderReplies += older() - olderBefore;
        liveSeen += road.live.load() - liveBefore;
        wakes += road.ctl->PollerWakes() - wakesBefore;
    }
    const double iterations = double(state.iterations());
    const double seconds = iterations * std::chrono::duration<double>(kWindow).count();
    state.counters["process_cpu_us_per_report"] = liveSeen ? cpu * 1e6 / double(liveSeen) : 0;
    state.counters["live_per_s_per_device"] = double(liveSeen) / seconds / double(count);
    state.counters["poller_wakes_per_s"] = double(wakes) / seconds;
    state.counters["replies_sent"] = double(sentReplies);
    state.counters["replies_handled"] = double(seenReplies);
    state.counters["replies_of_older_reads"] = double(olderReplies);
    // Replies of current reads that never reached their handler.
    const std::uint64_t accounted = seenReplies + olderReplies;
    const std::uint64_t lost = sentReplies - std::min(sentReplies, accounted);
    state.counters["replies_lost"] = double(lost);
    if (lost > 0)
        state.SkipWithError("a reply of a current read never reached its device object");
}
// Arguments: devices, version reads a second per device (0: live state only, beside the floor).
BENCHMARK(BM_ReportRoad)
    ->Args({1, kReadsPerSecond})
    ->Args({4, kReadsPerSecond})
    ->Args({8, kReadsPerSecond})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Devices opened without the program, fed by a pump of their own.
struct TBareDevices
{
    VirtualHidBackend backend;
    TFirmwarePump pump;
    std::vector<std::shared_ptr<HidConnection>> open;

    explicit TBareDevices(int count)
    {
        const auto kinds = Kinds();
        for (int i = 0; i < count; ++i) {
            auto dev = backend.plug(FirmwareDeviceSpec(kinds[std::size_t(i)].profile));
            open.push_back(backend.open(dev->info()));
            pump.Add(dev);
        }
    }
};

// The firmware's own share: the same pump into opened devices that nobody reads.
void BM_FirmwareOnly(benchmark::State &state)
{
    TBareDevices bare(int(state.range(0)));
    auto &pump = bare.pump;
    auto &open = bare.open;
    std::vector<std::uint8_t> buf(64);
    double cpu = 0;
    std::uint64_t produced = 0;
    for (auto _ : state) {
        const auto before = pump.LiveSent();
        cpu += RunWindow(pump, [&] {
            // Keeps the queues from filling (so every report is produced) at almost no cost.
            const auto end = std::chrono::steady_clock::now() + kWindow;
            while (std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                for (auto &c : open) {
                    int error = 0;
                    while (c->read(buf, 0, error) > 0) {
                    }
                }
            }
        });
        produced += pump.LiveSent() - before;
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

// The floor: the same pump, one thread draining every device every 2 ms and doing nothing with
// what it reads.
void BM_Floor(benchmark::State &state)
{
    TBareDevices bare(int(state.range(0)));
    auto &pump = bare.pump;
    auto &open = bare.open;
    std::vector<std::uint8_t> buf(64);
    double cpu = 0;
    std::uint64_t drained = 0;
    for (auto _ : state) {
        cpu += RunWindow(pump, [&] {
            const auto end = std::chrono::steady_clock::now() + kWindow;
            while (std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                for (auto &c : open) {
                    int error = 0;
                    while (c->read(buf, 0, error) > 0)
                        ++drained;
                }
            }
        });
    }
    state.counters["process_cpu_us_per_report"] = drained ? cpu * 1e6 / double(drained) : 0;
}
BENCHMARK(BM_Floor)->Arg(1)->Arg(4)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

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
