// Whether a file may run as the user's own code, from its owner and mode bits.
#include "Platform/FileTrust.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The uid the owner cases give the file and its group to. The expected text "owned by uid 12345"
// spells this number, so the two change together.
constexpr uid_t kOtherUid = 12345;

// One table row: a folder or a plain file, the exact mode bits chmod gives it, whether it goes to
// kOtherUid, and the exact text FileTrustProblem must return.
struct TrustCase
{
    const char *name;
    bool folder;
    mode_t mode;
    bool otherOwner;     // chown to kOtherUid (needs root)
    const char *problem; // empty: trusted
};

// 0666 has both the group and the other write bits, yet only the group text is expected: one
// problem is reported and the group check wins. The sticky bit on 01757 does not excuse a folder
// that every user may write.
const TrustCase kCases[] = {
    {"File0644", false, 0644, false, ""},
    {"File0755", false, 0755, false, ""},
    {"File0600", false, 0600, false, ""},
    {"FileGroupWritable", false, 0664, false, "writable by its group"},
    {"FileOtherWritable", false, 0646, false, "writable by every user"},
    {"FileWritableByAll", false, 0666, false, "writable by its group"},
    {"FileOfAnotherUser", false, 0644, true, "owned by uid 12345"},
    {"Folder0755", true, 0755, false, ""},
    {"FolderGroupWritable", true, 0775, false, "writable by its group"},
    {"FolderStickyOtherWritable", true, 01757, false, "writable by every user"},
    {"FolderOfAnotherUser", true, 0755, true, "owned by uid 12345"},
};

// Each parameter gets its own QTemporaryDir, so every case creates a fresh "x" that is removed
// after it.
class FileTrust : public ::testing::TestWithParam<TrustCase>
{
protected:
    QTemporaryDir dir;
};

} // namespace

TEST_P(FileTrust, OwnerAndModeDecide)
{
    const TrustCase &c = GetParam();
    if (c.otherOwner && ::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const QString path = dir.filePath(QStringLiteral("x"));
    if (c.folder) {
        ASSERT_TRUE(QDir().mkdir(path));
    } else {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    const QByteArray native = QFile::encodeName(path);
    // chmod after creation sets exactly the table's bits, which creation itself would have reduced
    // by the umask.
    ASSERT_EQ(::chmod(native.constData(), c.mode), 0);
    if (c.otherOwner) {
        ASSERT_EQ(::chown(native.constData(), kOtherUid, kOtherUid), 0);
    }
    EXPECT_EQ(FileTrustProblem(path), QString::fromLatin1(c.problem));
}

INSTANTIATE_TEST_SUITE_P(Table, FileTrust, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FileTrustLinks, ALinkIsJudgedItselfAndAMissingFileIsNotTrusted)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("target"));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));
    // The 0600 target passes on its own, so the link's problem comes from being a link and not
    // from what it points to.
    EXPECT_EQ(FileTrustProblem(target), QString());
    EXPECT_EQ(FileTrustProblem(link), QStringLiteral("a symbolic link"));
    // A missing path must report some problem; its wording is not checked.
    EXPECT_FALSE(FileTrustProblem(dir.filePath(QStringLiteral("missing"))).isEmpty());
}
