// Loading the settings file runs on the GUI thread at start and at every reload: a file of many
// sections (50,000 sections, about 0.74 MB) must load in well under a second.
#include "Foundation/uBrimConfigFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

static void BM_LoadManySections(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ZAVConfig.ini"));
    QByteArray text;
    for (int i = 0; i < state.range(0); ++i)
        text += "[Section" + QByteArray::number(i) + "]\r\nKey=" + QByteArray::number(i) + "\r\n";
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size()) {
            state.SkipWithError("cannot write the file");
            return;
        }
    }
    for (auto _ : state) {
        TBrimConfig store(nullptr, 24 * 3600 * 1000);
        store.SetPath(path);
        // Opens the file; the last section is the one a linear search would find last.
        benchmark::DoNotOptimize(
            store.ReadInteger(QStringLiteral("SECTION%1").arg(state.range(0) - 1), "key", 0));
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_LoadManySections)->Arg(50000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
