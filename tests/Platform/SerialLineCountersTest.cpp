#include "Platform/SerialLineCounters.h"
#include "support/PtyPair.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

// Only real serial drivers keep line-error counters; everything else answers false and leaves the
// counters as they were, so the terminal then reports no line errors instead of wrong ones.
TEST(SerialLineCounters, DescriptorsWithoutCountersAnswerFalse)
{
    PtyPair pty;
    ASSERT_TRUE(pty.valid());
    const int slave = ::open(pty.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    const int file = ::open("/dev/null", O_RDWR);
    ASSERT_GE(file, 0);

    for (int fd : {-1, slave, file}) {
        TSerialLineCounters counters{7, 7, 7, 7, 7};
        EXPECT_FALSE(ReadSerialLineCounters(fd, counters)) << fd;
        EXPECT_EQ(counters.brk, 7u) << fd;
        EXPECT_EQ(counters.bufOverrun, 7u) << fd;
    }
    ::close(file);
    ::close(slave);
}
