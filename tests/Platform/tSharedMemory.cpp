/*
 * Tests the shared-memory blocks. A block opened under a name is created zeroed, with mode 0600
 * and the size asked for. A second open of the same name maps the same bytes. Unlinking removes
 * the name while a mapping stays writable, and a name shm_open refuses raises std::runtime_error.
 * Each test sets a name prefix first and restores "/" after unlinking its blocks.
 */
#include "Platform/SharedMemory.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <sys/stat.h>

namespace {

class SharedMemory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The prefix carries this process's id, so blocks made by test processes running at the
        // same time do not meet.
        SetSharedMemoryPrefix(QStringLiteral("/zavshm%1_").arg(QCoreApplication::applicationPid()));
    }
    void TearDown() override
    {
        UnlinkSharedMemoryBlocks();
        SetSharedMemoryPrefix(QStringLiteral("/"));
    }
};

} // namespace

TEST_F(SharedMemory, CreatedZeroedPrivateAndUnlinkedAtExit)
{
    auto block = TSharedMemoryBlock::Open(QStringLiteral("$ZAVUDP7"), 2048);
    EXPECT_TRUE(block->Created());
    EXPECT_EQ(block->Size(), 2048u);
    EXPECT_TRUE(block->Name().endsWith(QStringLiteral("$ZAVUDP7")));
    EXPECT_TRUE(std::all_of(block->Data(), block->Data() + 2048, [](std::uint8_t b) { return b == 0; }));

    const QString path = SharedMemoryPath(QStringLiteral("$ZAVUDP7"));
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 2048);

    UnlinkSharedMemoryBlocks();
    EXPECT_FALSE(QFileInfo::exists(path));
    // The view stays usable after the name is gone.
    block->Data()[0] = 1;
}

TEST_F(SharedMemory, AnExistingBlockIsAdoptedWithItsContent)
{
    auto first = TSharedMemoryBlock::Open(QStringLiteral("$ZAVTEST1"), 1024);
    first->Data()[5] = 0x5A;
    auto second = TSharedMemoryBlock::Open(QStringLiteral("$ZAVTEST1"), 1024);
    // Created() false shows that the second open adopted the block the first one made.
    EXPECT_FALSE(second->Created());
    EXPECT_EQ(second->Data()[5], 0x5A);
    second->Data()[6] = 0x6B;
    // A write through either view shows in the other, so both map the same memory.
    EXPECT_EQ(first->Data()[6], 0x6B);
}

TEST_F(SharedMemory, AnImpossibleNameRaisesWithTheReason)
{
    try {
        // The slashes inside the name make shm_open fail; the test requires only that the message
        // names that call.
        TSharedMemoryBlock::Open(QStringLiteral("no/such/dir"), 16);
        FAIL() << "opened";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("shm_open"), std::string::npos) << e.what();
    }
}
