#include "Platform/uPowerEvents.h"

#include "support/ProcessUntil.h"

#include <QDir>

#include <gtest/gtest.h>

#include <csignal>

namespace {

int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

} // namespace

TEST(TerminationSignals, SigtermArrivesOnTheMainThread)
{
    TTerminationSignals signals_;
    int received = 0;
    QObject::connect(&signals_, &TTerminationSignals::terminationRequested, [&](int sig) { received = sig; });
    std::raise(SIGTERM);
    EXPECT_TRUE(ProcessUntil([&] { return received != 0; }));
    EXPECT_EQ(received, SIGTERM);
}

// The form that owns the watcher is made and destroyed many times in tests: nothing may stay open.
TEST(TerminationSignals, DestroyingTheWatcherClosesItsPipe)
{
    const int before = openDescriptorCount();
    for (int i = 0; i < 5; ++i)
        TTerminationSignals watcher;
    EXPECT_EQ(openDescriptorCount(), before);
}
