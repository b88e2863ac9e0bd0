#include "Platform/uPowerEvents.h"

#include <QDir>

#include <gtest/gtest.h>

namespace {

int openDescriptorCount()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

} // namespace

// The form that owns the watcher is made and destroyed many times in tests: nothing may stay open.
TEST(TerminationSignals, DestroyingTheWatcherClosesItsPipe)
{
    const int before = openDescriptorCount();
    for (int i = 0; i < 5; ++i)
        TTerminationSignals watcher;
    EXPECT_EQ(openDescriptorCount(), before);
}
