// What a log call costs the calling thread (a HID reader logs at report rate): building the
// line and queueing it; the file is written by the logger's own thread.
#include "Foundation/uConsts.h"
#include "Foundation/uLog.h"
#include "Foundation/uLogFileProvider.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

static void BM_LogMsgToFile(benchmark::State &state)
{
    QTemporaryDir dir;
    SetAppDir(dir.path());
    if (!SetupFileLoggers().isEmpty())
        state.SkipWithError("no log folder");
    for (auto _ : state)
        LogMsg(LogLevel::Debug, QStringLiteral("[IN][RPT-1] 01 02 03 04 05 06 07 08"), false);
    StopFileLoggers(std::chrono::seconds(30));
}
BENCHMARK(BM_LogMsgToFile);

static void BM_DebugLog(benchmark::State &state)
{
    QTemporaryDir dir;
    SetAppDir(dir.path());
    if (!SetupFileLoggers().isEmpty())
        state.SkipWithError("no log folder");
    for (auto _ : state)
        DebugLog(QStringLiteral("[4412][IN][FWVER] 41 F1 01 00 00 0C"));
    StopFileLoggers(std::chrono::seconds(30));
}
BENCHMARK(BM_DebugLog);

BENCHMARK_MAIN();
