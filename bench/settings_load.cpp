// Loading the settings file runs on the GUI thread at start and at every reload: a file of many
// sections (50,000 sections, about 0.74 MB) must load in well under a second, and a file just under
// the size limit (1.5 million sections, LF line ends) in a bounded time and memory.
// Peak memory: /usr/bin/time -v build/bench/bench_settings_load --benchmark_filter=NearTheLimit
#include "Foundation/uBrimConfigFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

bool WriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Opens the file as the program does at start, then reloads it once as the first poll does.
void LoadAndReload(benchmark::State &state, const QString &path, const QString &lastSection)
{
    for (auto _ : state) {
        TBrimConfig store(nullptr, 24 * 3600 * 1000);
        store.SetPath(path);
        store.SetAutoReload(true);
        // The last section is the one a linear search would find last.
        benchmark::DoNotOptimize(store.ReadInteger(lastSection, "key", 0));
        store.Reload();
    }
}

} // namespace

static void BM_LoadManySections(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ZAVConfig.ini"));
    QByteArray text;
    for (int i = 0; i < state.range(0); ++i)
        text += "[Section" + QByteArray::number(i) + "]\r\nKey=" + QByteArray::number(i) + "\r\n";
    if (!WriteFile(path, text)) {
        state.SkipWithError("cannot write the file");
        return;
    }
    LoadAndReload(state, path, QStringLiteral("SECTION%1").arg(state.range(0) - 1));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_LoadManySections)->Arg(50000)->Unit(benchmark::kMillisecond);

// About 16.5 MB: sections without keys, LF line ends, just under the 16 MiB read limit.
static void BM_LoadNearTheLimit(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ZAVConfig.ini"));
    QByteArray text;
    text.reserve(state.range(0) * 11);
    for (int i = 0; i < state.range(0); ++i)
        text += "[S" + QByteArray::number(i).rightJustified(7, '0') + "]\n";
    if (text.size() > TBrimConfig::MaxFileBytes || !WriteFile(path, text)) {
        state.SkipWithError("cannot write the file");
        return;
    }
    LoadAndReload(state, path, QStringLiteral("s%1").arg(state.range(0) - 1, 7, 10, QChar(u'0')));
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_LoadNearTheLimit)->Arg(1'500'000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A write to that image: written back with CR LF it would pass the limit, so it is refused after
// the image has been written out in memory.
static void BM_WriteNearTheLimit(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ZAVConfig.ini"));
    QByteArray text;
    for (int i = 0; i < state.range(0); ++i)
        text += "[S" + QByteArray::number(i).rightJustified(7, '0') + "]\n";
    if (!WriteFile(path, text)) {
        state.SkipWithError("cannot write the file");
        return;
    }
    TBrimConfig store(nullptr, 24 * 3600 * 1000);
    store.SetPath(path);
    store.OpenOrKeepInMemory();
    int n = 0;
    for (auto _ : state)
        store.WriteInteger(QStringLiteral("General"), QStringLiteral("Counter"), ++n);
}
BENCHMARK(BM_WriteNearTheLimit)->Arg(1'500'000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
