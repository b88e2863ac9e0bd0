// zav-fuzz-seeds: the seeds of the device_reports fuzz target, taken from the emulated devices as
// they came from the factory (EmulatedDevices.h): every read request of the command catalogue for
// a device, answered by its firmware, and its live reports (and the wheel base's unrequested
// debug replies) at a few steps of its live pattern. So the seeds carry the records' real, non-zero
// values and stay what the firmware answers when it changes.
//
//   zav-fuzz-seeds DIR            writes DIR/gen-* (removing gen-* files it no longer writes)
//   zav-fuzz-seeds --check DIR    fails when DIR's gen-* files differ from what it would write
//
// A seed is the target's input: byte 0 the device (pedals 0, handbrake 1, shifter 2, steering
// wheel 3, button box 4, motion 5, adapter 6, wheel base 7), byte 1 how it goes in (1 a live report;
// 2 a reply whose request id is awaited, 0 one that is not), then the report after its id byte.

#include "EmulatedDevices.h"

#include "Devices/uPacketConsts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t LiveReportId = 0x01;
constexpr std::uint8_t ReplyReportId = 0x41;
constexpr int ReportWaitMs = 3000;
constexpr int LiveSteps[] = {0, 5, 11};

struct TTargetDevice
{
    std::uint16_t productId;
    std::uint8_t index; // byte 0 of the target's input
    TCmdDevice device;
    const char *name;
};

const TTargetDevice TargetDevices[] = {
    {0x8000, 0, TCmdDevice::Pedals, "pedals"},        {0xA3DE, 1, TCmdDevice::Handbrake, "handbrake"},
    {0xA3D7, 2, TCmdDevice::Shifter, "shifter"},      {0xA3D8, 2, TCmdDevice::Shifter, "seqshifter"},
    {0xA3D9, 3, TCmdDevice::Wheel, "wheel"},          {0xA3DC, 4, TCmdDevice::ButtonBox, "buttonbox"},
    {0xA3DD, 5, TCmdDevice::Motion, "motion"},        {0xA3DB, 6, TCmdDevice::Adapter, "adapter"},
    {0xA3D5, 7, TCmdDevice::WheelBase, "wheelbase"},
};

// What the firmware sends, caught before it reaches a device.
class TCatch
{
public:
    void Take(const std::vector<std::uint8_t> &report)
    {
        std::lock_guard lock(m_mutex);
        m_reports.push_back(report);
        m_changed.notify_all();
    }
    // Waits for a report of this id after `from` reports; its index.
    std::optional<std::size_t> WaitFor(std::uint8_t id, std::size_t from)
    {
        std::unique_lock lock(m_mutex);
        std::optional<std::size_t> found;
        m_changed.wait_for(lock, std::chrono::milliseconds(ReportWaitMs), [&] {
            for (std::size_t i = from; i < m_reports.size() && !found; ++i)
                if (!m_reports[i].empty() && m_reports[i][0] == id)
                    found = i;
            return found.has_value();
        });
        return found;
    }
    std::vector<std::vector<std::uint8_t>> Reports() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    std::size_t Count() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<std::uint8_t>> m_reports;
};

QByteArray Seed(std::uint8_t index, std::uint8_t how, const std::vector<std::uint8_t> &report)
{
    QByteArray seed;
    seed.append(char(index));
    seed.append(char(how));
    seed.append(reinterpret_cast<const char *>(report.data()) + 1, qsizetype(report.size()) - 1);
    return seed;
}

// Every seed by file name.
QMap<QString, QByteArray> MakeSeeds()
{
    QMap<QString, QByteArray> seeds;
    auto backend = std::make_shared<VirtualHidBackend>();
    for (const EmulatedDevice &def : EmulatedDevices(QStringLiteral("dd"))) {
        TFirmwareDevice dev = def.plug(*backend, std::make_shared<TFirmwareFlash>());
        const TFirmwareProfile &profile = dev.Firmware->Profile();
        const TTargetDevice *target = nullptr;
        for (const TTargetDevice &t : TargetDevices)
            if (t.productId == profile.ProductId)
                target = &t;
        if (!target)
            continue;
        auto caught = std::make_shared<TCatch>();
        dev.Firmware->SetReportSink([caught](const std::vector<std::uint8_t> &r) { caught->Take(r); });
        const QString prefix = QStringLiteral("gen-%1-").arg(QLatin1String(target->name));

        // The replies to the catalogue's read requests of this device.
        for (const TCommandSpec &spec : CommandCatalogue()) {
            if (spec.Device != target->device || spec.Action != TAction::Read)
                continue;
            std::vector<std::uint8_t> profileIds = {spec.ProfileID};
            if (spec.Profile == TProfileRule::Slot || spec.Profile == TProfileRule::IndexPlus6)
                profileIds = {6, 7};
            else if (spec.Profile == TProfileRule::Axis)
                profileIds = {1, 2, 3, 4};
            for (const std::uint8_t slot : profileIds) {
                const std::uint8_t id =
                    std::uint8_t(spec.RequestID + (spec.RequestIdPlusAxis ? slot : 0));
                const auto frame = BuildReadRequest(slot, spec.RequestType, spec.Obj, id).Bytes();
                std::vector<std::uint8_t> out(frame.begin(), frame.end());
                out.resize(profile.OutputLength, 0);
                const std::size_t from = caught->Count();
                dev.Firmware->ReceiveOutputReport(out.data(), out.size());
                const auto at = caught->WaitFor(ReplyReportId, from);
                if (!at) {
                    std::fprintf(stderr, "zav-fuzz-seeds: %s: no reply to %s\n", target->name,
                                 std::string(spec.Identifier).c_str());
                    std::exit(1);
                }
                const QString name = prefix + QString::fromLatin1(spec.Identifier.data(),
                                                                  qsizetype(spec.Identifier.size())) +
                                     (profileIds.size() > 1 ? QStringLiteral("-%1").arg(slot) : QString());
                seeds.insert(name, Seed(target->index, 2, caught->Reports()[*at]));
            }
        }

        // Live reports (and what the device sends unasked) at a few steps of its pattern.
        for (const int step : LiveSteps) {
            const std::size_t from = caught->Count();
            if (def.animate)
                def.animate(dev, step);
            dev.Firmware->StartStream(1000);
            const auto at = caught->WaitFor(LiveReportId, from);
            dev.Firmware->StopStream();
            if (!at)
                continue; // a device without live reports
            const auto reports = caught->Reports();
            seeds.insert(prefix + QStringLiteral("live-%1").arg(step), Seed(target->index, 1, reports[*at]));
            int n = 0;
            for (std::size_t i = from; i < *at; ++i)
                if (reports[i][0] != LiveReportId)
                    seeds.insert(prefix + QStringLiteral("unasked-%1-%2").arg(step).arg(n++),
                                 Seed(target->index, 0, reports[i]));
        }
        dev.Firmware->SetReportSink({});
        backend->unplug(dev.Device);
    }
    return seeds;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool check = !args.isEmpty() && args.first() == QLatin1String("--check");
    if (check)
        args.removeFirst();
    if (args.size() != 1) {
        std::fprintf(stderr, "usage: zav-fuzz-seeds [--check] DIR\n");
        return 2;
    }
    QDir dir(args.first());
    const QMap<QString, QByteArray> seeds = MakeSeeds();
    QStringList differ;
    for (const QString &old : dir.entryList({QStringLiteral("gen-*")}, QDir::Files))
        if (!seeds.contains(old)) {
            differ << old;
            if (!check && !dir.remove(old))
                return 1;
        }
    for (auto it = seeds.cbegin(); it != seeds.cend(); ++it) {
        QFile file(dir.filePath(it.key()));
        if (file.open(QIODevice::ReadOnly) && file.readAll() == it.value())
            continue;
        file.close();
        differ << it.key();
        if (!check && (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(it.value()) != it.value().size()))
            return 1;
    }
    if (check && !differ.isEmpty()) {
        std::fprintf(stderr, "zav-fuzz-seeds: not current in %s (run zav-fuzz-seeds %s): %s\n",
                     qPrintable(dir.path()), qPrintable(dir.path()), qPrintable(differ.join(u' ')));
        return 1;
    }
    std::printf("zav-fuzz-seeds: %lld seeds, %lld %s\n", static_cast<long long>(seeds.size()),
                static_cast<long long>(differ.size()), check ? "differ" : "written or removed");
    return 0;
}
