// The telemetry pump as it runs in the program: the pacing thread hands each tick to the main
// thread, which runs a representative game script (struct.unpack from a shared-memory block, a
// 15-key dictionary, one Report.Value assignment) and sends "WTmData" to an emulated wheel base.
//
// Each send is time-stamped into a pre-allocated ring; the first second is warm-up. Reported: the
// rate, the send-to-send interval percentiles, intervals over 2 and 5 ms, ticks lost against the
// ideal, CPU per tick (the whole process, so it includes the emulated device) and the split of a
// tick into script and send. Plus UDP datagrams routed into blocks per second.
//
//   bench_telemetry_pump [--seconds=N]       (default 10 s of measurement)
#include "Devices/JvHidControllerClass.h"
#include "Devices/uDevTypes.h"
#include "Devices/uDeviceManager.h"
#include "Foundation/uConsts.h"
#include "Platform/SharedMemory.h"
#include "Platform/VirtualHidBackend.h"
#include "Platform/uVirtualFirmwareDevice.h"
#include "Plugins/uPlugins.h"
#include "Plugins/uTelemetry.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Length of the measured phase in seconds. main sets it from --seconds= before any benchmark runs,
// and it also sizes the pump's sample arrays.
int g_seconds = 10;

// Converts the POSIX clock's seconds and nanoseconds to one double. For example, 2 s and
// 500,000,000 ns give 2.5.
double CpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}
double ProcessCpuSeconds()
{
    return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}
// CPU time of the calling thread only. The pump benchmark calls it on the thread that runs the
// event loop, so it leaves out the pacing thread.
double MainThreadCpuSeconds()
{
    return CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// Blocks the caller for about the given time while still processing queued events, such as ticks
// handed to this thread or socket reads. The single-shot timer quits the local loop.
void RunEventLoopFor(std::chrono::milliseconds ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The plugin's metadata part. A BLOCK_PATH line is prepended when it is written. It maps the first
// 2048 bytes of the shared block read-only, and the descriptor can be closed once the mapping
// exists.
const char *kMeta = "class Info:\n    Name = 'Bench'\n    PluginType = 'telemetry'\n    Author = ''\n"
                    "    Description = ''\n    Version = '1'\ndef PluginInfo():\n    return Info()\n"
                    "import mmap, os, struct\n"
                    "fd = os.open(BLOCK_PATH, os.O_RDONLY)\n"
                    "block = mmap.mmap(fd, 2048, mmap.MAP_SHARED, mmap.PROT_READ)\n"
                    "os.close(fd)\n";
// The per-tick script. '<ffffb' reads four little-endian floats and one signed byte from offset 0,
// which is 17 bytes of the block.
const char *kScript =
    "rpm, max_rpm, speed, fuel, gear = struct.unpack_from('<ffffb', block, 0)\n"
    "Report.Value = {'ReportID': 1, 'GameID': 2, 'FinalFFB': 0.5, 'Fuel': fuel, 'MaxFuel': 60.0,\n"
    "    'Gear': gear, 'Clutch': 0.0, 'RPM': rpm, 'MaxRPM': max_rpm, 'SpeedKmh': speed,\n"
    "    'TC': 1.0, 'abs': 2.0, 'BrakeBias': 56.5, 'PitLimiterOn': 0, 'IsInPitLane': 0}\n";

// Takes a sorted copy and rounds to the nearest rank. With 5 values and p 99: 0.99*4+0.5 = 4.46,
// which gives index 4. With p 50 it gives index 2. The min clamps p above 100, and an empty input
// gives 0.
double Percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0;
    const auto i = static_cast<std::size_t>(p / 100.0 * double(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

void BM_TelemetryPump(benchmark::State &state)
{
    QTemporaryDir dir;
    // The temporary dir becomes the app dir, so the plugins folder holds only the files written
    // below. The PID in the prefix keeps these shared-memory names apart from another run's. Block
    // 1 is created because the script maps "$ZAVUDP1".
    SetAppDir(dir.path());
    QDir().mkpath(PluginsDir());
    SetSharedMemoryPrefix(QStringLiteral("/zavbench%1_").arg(QCoreApplication::applicationPid()));
    TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), 1, TTmBytes::Size, true);
    {
        QFile meta(PluginsDir() + QStringLiteral("bench.zap"));
        meta.open(QIODevice::WriteOnly);
        meta.write(QByteArray("BLOCK_PATH = '") + SharedMemoryPath(QStringLiteral("$ZAVUDP1")).toUtf8() +
                   "'\n" + kMeta);
        QFile run(PluginsDir() + QStringLiteral("bench.zae"));
        run.open(QIODevice::WriteOnly);
        run.write(kScript);
    }

    // The emulated wheel base behind the program's device object.
    auto backend = std::make_shared<VirtualHidBackend>();
    TJvHidDeviceController ctl(backend);
    TFirmwareDevice base = PlugFirmwareDevice(*backend, WheelBaseFirmware());
    base.Firmware->SetKeepTelemetryFrames(false);
    ctl.DeviceChange();
    // WheelBaseDevice is the global that SendToActiveDevice reaches. It points at this stack
    // object until teardown clears it.
    TJvHidDevicePtr dev;
    ctl.CheckOutByID(dev, 0x6699, 0xA3D5);
    TWheelBaseDevice device(TDeviceType::typWheelBase, nullptr, 40, false);
    device.SetHidDev(dev);
    WheelBaseDevice = &device;

    // The selector starts with a placeholder entry before LoadPlugins adds the plugins to it.
    QComboBox selector;
    selector.addItem(QStringLiteral("Select Plugin"));
    TPluginManager manager(
        nullptr, [](const QString &line) { std::fprintf(stderr, "%s\n", qPrintable(line)); }, true);
    manager.LoadPlugins(&selector);
    if (!manager.LoadGameScript(1)) {
        state.SkipWithError("the benchmark script did not load");
        return;
    }

    // Room for 1200 sends per second over the measured time plus two seconds. With 10 s that is
    // 14,400 slots. The arrays are allocated here, so recording a send inside the sender never
    // allocates.
    const std::size_t capacity = std::size_t(g_seconds + 2) * 1200;
    std::vector<Clock::time_point> sends(capacity);
    std::vector<double> scriptUs(capacity), sendUs(capacity);
    std::size_t count = 0;
    bool measuring = false;
    Clock::time_point scriptStart;
    // Set by the script runner and copied by the sender into the same slot as its send. Each
    // sample therefore pairs a send with the latest script duration.
    double scriptDuration = 0;

    TTelemetryEngine engine;
    engine.SetScriptRunner([&] {
        scriptStart = Clock::now();
        manager.Exec();
        scriptDuration = std::chrono::duration<double, std::micro>(Clock::now() - scriptStart).count();
    });
    engine.SetSender([&] {
        const auto t0 = Clock::now();
        SendToActiveDevice(PageTags::Base);
        const auto t1 = Clock::now();
        // Records only during the measured phase. Once the arrays are full, further sends still
        // happen but are not recorded.
        if (measuring && count < capacity) {
            sends[count] = t1;
            scriptUs[count] = scriptDuration;
            sendUs[count] = std::chrono::duration<double, std::micro>(t1 - t0).count();
            ++count;
        }
    });

    for (auto _ : state) {
        engine.Start();
        RunEventLoopFor(std::chrono::milliseconds(1000)); // warm-up
        // Frame count, CPU clocks and wall time are all taken after the one-second warm-up. That
        // way start-up ticks count in none of the results.
        const std::uint64_t framesBefore = base.Firmware->TelemetryFramesReceived();
        const double cpu0 = ProcessCpuSeconds();
        const double mainCpu0 = MainThreadCpuSeconds();
        const auto t0 = Clock::now();
        measuring = true;
        RunEventLoopFor(std::chrono::seconds(g_seconds));
        measuring = false;
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpu = ProcessCpuSeconds() - cpu0;
        const double mainCpu = MainThreadCpuSeconds() - mainCpu0;
        engine.Stop();
        // Gives the device time to take in frames still in flight before the received-frame count
        // is read.
        RunEventLoopFor(std::chrono::milliseconds(200));
        const std::uint64_t frames = base.Firmware->TelemetryFramesReceived() - framesBefore;

        // N recorded sends give N-1 send-to-send intervals.
        std::vector<double> intervals;
        for (std::size_t i = 1; i < count; ++i)
            intervals.push_back(std::chrono::duration<double, std::micro>(sends[i] - sends[i - 1]).count());
        std::sort(intervals.begin(), intervals.end());
        const auto over = [&](double us) {
            return std::count_if(intervals.begin(), intervals.end(), [us](double v) { return v > us; });
        };
        // Only the first count entries hold samples. The rest of each array is unused capacity.
        std::vector<double> script(scriptUs.begin(), scriptUs.begin() + long(count));
        std::vector<double> send(sendUs.begin(), sendUs.begin() + long(count));
        std::sort(script.begin(), script.end());
        std::sort(send.begin(), send.end());

        state.counters["ticks_per_s"] = double(count) / elapsed;
        state.counters["p50_us"] = Percentile(intervals, 50);
        state.counters["p99_us"] = Percentile(intervals, 99);
        // max keeps a run with no sends from dividing by zero. For example, 0.5 s of CPU over
        // 10,000 sends gives 50 us per tick.
        state.counters["cpu_us_per_tick"] = cpu / double(std::max<std::size_t>(count, 1)) * 1e6;

        std::printf("\nTelemetry pump: %d s measured after 1 s warm-up, nproc %d, kernel %s\n", g_seconds,
                    QThread::idealThreadCount(), qPrintable(QSysInfo::kernelVersion()));
        // "Lost" is the elapsed milliseconds minus the sends. For example, 10.0 s elapsed with
        // 9,950 sends gives 50. It turns negative if sends outpace one per millisecond.
        std::printf("  sends %zu  rate %.1f/s  lost against 1 ms %.0f  frames at the device %llu\n", count,
                    double(count) / elapsed, elapsed * 1000.0 - double(count), (unsigned long long)frames);
        // Because intervals is sorted, back() is the maximum.
        std::printf("  interval us: p50 %.0f  p90 %.0f  p99 %.0f  p99.9 %.0f  max %.0f  >2ms %ld  >5ms %ld\n",
                    Percentile(intervals, 50), Percentile(intervals, 90), Percentile(intervals, 99),
                    Percentile(intervals, 99.9), intervals.empty() ? 0.0 : intervals.back(), long(over(2000)),
                    long(over(5000)));
        std::printf("  per tick: CPU %.1f us (whole process), %.1f us (main thread)  script p50 %.1f us p99 "
                    "%.1f us  send p50 %.1f us "
                    "p99 %.1f us\n\n",
                    cpu / double(std::max<std::size_t>(count, 1)) * 1e6,
                    mainCpu / double(std::max<std::size_t>(count, 1)) * 1e6, Percentile(script, 50),
                    Percentile(script, 99), Percentile(send, 50), Percentile(send, 99));
    }
    // Clears the global pointer before the stack device goes away. It then detaches the HID
    // device, returns it to the controller and removes the shared-memory blocks made with this
    // run's prefix.
    WheelBaseDevice = nullptr;
    device.SetHidDev(nullptr);
    ctl.CheckIn(dev);
    UnlinkSharedMemoryBlocks();
}
// A single iteration measured in wall time, since the work happens inside event loops and on other
// threads.
BENCHMARK(BM_TelemetryPump)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Matching and copying alone, three patterns set, a 300-byte datagram for the third.
void BM_RouteUdpDatagram(benchmark::State &state)
{
    SetSharedMemoryPrefix(QStringLiteral("/zavbench%1_").arg(QCoreApplication::applicationPid()));
    // Every block index gets a block, so any pattern's copy has somewhere to land.
    for (int i = 0; i < UdpBlockCount; ++i)
        TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), i, TTmBytes::Size, true);
    SetUdpPattern(1, QStringLiteral("$01 ? $FF"));
    SetUdpPattern(2, QStringLiteral("$02 ? ? $10"));
    SetUdpPattern(3, QStringLiteral("$03 $04"));
    // The datagram begins 3, 4. Patterns 1 and 2 need $01 or $02 first, so only pattern 3 matches;
    // the rest is filler.
    QByteArray datagram(300, '\x55');
    datagram[0] = 3;
    datagram[1] = 4;
    for (auto _ : state)
        benchmark::DoNotOptimize(RouteUdpDatagram(datagram));
    // One datagram per iteration, so the report shows routed datagrams per second.
    state.SetItemsProcessed(state.iterations());
    ClearUdpPatterns();
    UnlinkSharedMemoryBlocks();
}
BENCHMARK(BM_RouteUdpDatagram);

// Through the socket: a sender thread against the server on the main thread, 2 s.
void BM_UdpServer(benchmark::State &state)
{
    SetSharedMemoryPrefix(QStringLiteral("/zavbench%1_").arg(QCoreApplication::applicationPid()));
    for (int i = 0; i < UdpBlockCount; ++i)
        TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), i, TTmBytes::Size, true);
    SetUdpPattern(2, QStringLiteral("$5A $47"));
    TUdpTelemetryServer server;
    // The sender targets whatever port LocalPort reports after activation.
    server.Activate(0, QStringLiteral("127.0.0.1"));
    const quint16 port = server.LocalPort();
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> sent{0};
        std::thread sender([&] {
            QUdpSocket socket;
            // 600 bytes starting 'Z', 'G' (0x5A 0x47), which match the pattern set for block 2.
            QByteArray datagram(600, '\x01');
            datagram[0] = 'Z';
            datagram[1] = 'G';
            while (!stop.load()) {
                // Paced in bursts so the receive buffer is not simply overrun.
                for (int i = 0; i < 50; ++i)
                    if (socket.writeDatagram(datagram, QHostAddress::LocalHost, port) > 0)
                        sent.fetch_add(1);
                // 50 datagrams then a 500 us pause cap the nominal rate near 100,000 per second.
                // The time spent writing lowers it further.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        // The server's counter is read before and after the two seconds. Only datagrams routed
        // during the loop count.
        const std::uint64_t before = server.Datagrams();
        const auto t0 = Clock::now();
        RunEventLoopFor(std::chrono::seconds(2));
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        const std::uint64_t routed = server.Datagrams() - before;
        stop = true;
        sender.join();
        // Lets the server read datagrams still queued after the sender stops, before the patterns
        // are cleared and the blocks unlinked.
        RunEventLoopFor(std::chrono::milliseconds(100));
        state.counters["routed_per_s"] = double(routed) / elapsed;
        // Compared with routed_per_s, this shows datagrams sent but never routed.
        state.counters["sent_per_s"] = double(sent.load()) / elapsed;
    }
    ClearUdpPatterns();
    UnlinkSharedMemoryBlocks();
}
BENCHMARK(BM_UdpServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    // Falls back to the offscreen platform only when none is set. That lets QApplication and the
    // combo box run without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Parsed before benchmark::Initialize. The 10 skipped characters are "--seconds=". A missing
    // or non-numeric value gives toInt 0, which max raises to 1. For example, --seconds=30 gives
    // 30, and --seconds=abc gives 1.
    for (int i = 1; i < argc; ++i)
        if (QByteArray(argv[i]).startsWith("--seconds="))
            g_seconds = std::max(1, QByteArray(argv[i]).mid(10).toInt());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
