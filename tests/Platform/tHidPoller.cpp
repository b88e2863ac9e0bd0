#include "Platform/HidPoller.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

// Found by the device-report fuzzer under UndefinedBehaviorSanitizer: the kernel's epoll_event is
// packed, and its key was bound by reference where it lies misaligned. The keys must come back whole,
// each readable descriptor once; under the sanitizer (clang) the old copy aborted here.
TEST(HidPoller, GivesBackTheWholeKeyOfEveryReadableDescriptor)
{
    HidPoller poller;
    int a[2], b[2];
    ASSERT_EQ(::pipe(a), 0);
    ASSERT_EQ(::pipe(b), 0);
    const std::uint64_t keyA = 0x1122334455667788ull, keyB = 0x8877665544332211ull;
    ASSERT_TRUE(poller.add(a[0], keyA));
    ASSERT_TRUE(poller.add(b[0], keyB));
    ASSERT_EQ(::write(a[1], "x", 1), 1);
    ASSERT_EQ(::write(b[1], "y", 1), 1);

    std::vector<std::uint64_t> ready;
    // Level-triggered: both stay ready until read, so one wait with a generous limit sees both.
    poller.wait(ready, 10000);
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready, (std::vector<std::uint64_t>{keyA, keyB}));

    poller.remove(a[0]);
    poller.remove(b[0]);
    for (int fd : {a[0], a[1], b[0], b[1]})
        ::close(fd);
}
