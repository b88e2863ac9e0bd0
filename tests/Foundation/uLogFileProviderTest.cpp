#include "Foundation/uLogFileProvider.h"

#include "Foundation/uExceptionNotifier.h"
#include "LogTestSupport.h"
#include "support/FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono;

namespace {

const TLogTime Dec12{2026, 12, 12, 18, 47, 42, 123};

TEST(LogLineFormat, Golden)
{
    struct Case
    {
        TLogTime time;
        const char *type;
        QString message;
        const char *expected;
    };
    const Case cases[] = {
        {Dec12, "INFO", QStringLiteral("[main]Config reloaded."),
         "12-12-2026 18:47:42.123  [INFO] [main]Config reloaded. [ThreadId: 4412] [PID: 7120]\r\n"},
        // Midnight is written whole like any other time.
        {{2027, 1, 1, 0, 0, 0, 0},
         "EXCEPT",
         QStringLiteral("x"),
         "01-01-2027 00:00:00.000  [EXCEPT] x [ThreadId: 4412] [PID: 7120]\r\n"},
        // Line breaks inside the message stay as they are.
        {{2026, 3, 4, 5, 6, 7, 8},
         "DEBUG",
         QStringLiteral("a\r\nb"),
         "04-03-2026 05:06:07.008  [DEBUG] a\r\nb [ThreadId: 4412] [PID: 7120]\r\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FormatLogLine(c.time, c.type, c.message, 4412, 7120), QByteArray(c.expected));
}

TEST(LogHeaderFormat, Golden)
{
    TLogHeaderInfo info;
    info.appName = QStringLiteral("ZAVConfig");
    info.shortVersion = QStringLiteral("1.0");
    info.processId = 7120;
    info.fileVersion = QStringLiteral("1.0.0.0");
    info.buildId = QStringLiteral("abc1234");
    info.path = QStringLiteral("/opt/zav/");
    info.cpuCores = 8;
    info.osVersion = QStringLiteral("Debian GNU/Linux 12 (bookworm) (linux 6.1.0)");
    info.started = Dec12;
    const QByteArray rule = QByteArray(70, '-') + "\r\n";
    const QByteArray head = rule + "Application : ZAVConfig 1.0\r\nPID         : 7120\r\n";
    const QByteArray tail = "Path        : /opt/zav/\r\n"
                            "CPU cores   : 8\r\n"
                            "OS version  : Debian GNU/Linux 12 (bookworm) (linux 6.1.0)\r\n"
                            "Host        : Not detected!\r\n"
                            "Started     : 12-12-2026 18:47:42.123\r\n"
                            "Debug mode  : On\r\n" +
                            rule;
    EXPECT_EQ(FormatLogHeader(info, false), head + tail);
    EXPECT_EQ(FormatLogHeader(info, true), head + "Build       : 1.0.0.0@abc1234\r\n" + tail);
    info.host = QStringLiteral("rig");
    EXPECT_TRUE(FormatLogHeader(info, false).contains("Host        : rig\r\n"));
}

TEST(LogRotation, RotatedNames)
{
    EXPECT_EQ(RotatedLogFileName(QStringLiteral("/l/application.log"), 1),
              QStringLiteral("/l/application.1.log"));
    EXPECT_EQ(RotatedLogFileName(QStringLiteral("/l/application.log"), 10),
              QStringLiteral("/l/application.10.log"));
    EXPECT_EQ(RotatedLogFileName(QStringLiteral("/l/plain"), 2), QStringLiteral("/l/plain.2"));
}

class LogRotationTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    ScopedLogClock clock{FixedLogClock::realNowMs()};
    std::vector<QString> errors;

    QString path(const QString &name) const { return dir.filePath(name); }
    QString current() const { return path(QStringLiteral("application.log")); }

    TFileLogProvider::Options options(std::int64_t maxSize)
    {
        TFileLogProvider::Options o;
        o.fileName = current();
        o.maxSizeBytes = maxSize;
        o.onError = [this](const QString &text) { errors.push_back(text); };
        return o;
    }

    static QByteArray line(int n)
    {
        return FormatLogLine(ToLogTime(FixedLogClock::now()), "INFO", QStringLiteral("line %1").arg(n), 1, 2);
    }

    static void drain(TFileLogProvider &provider)
    {
        ASSERT_TRUE(provider.Drain(steady_clock::now() + seconds(10)));
    }

    void write(const QString &name, const QByteArray &content)
    {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
};

// A file of exactly the limit stays; the next line that finds it larger rotates it.
TEST_F(LogRotationTest, SizeLimitIsStrict)
{
    const QByteArray header = TFileLogProvider(options(0)).WriteHeader(FixedLogClock::now());
    const std::int64_t limit = header.size() + line(1).size();
    TFileLogProvider provider(options(limit));
    provider.Enable();
    for (int n = 1; n <= 3; ++n)
        provider.Enqueue(line(n));
    drain(provider);

    EXPECT_EQ(readAll(path(QStringLiteral("application.1.log"))), header + line(1) + line(2));
    EXPECT_EQ(readAll(current()), header + line(3));
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("application.2.log"))));

    // The same rule when a run opens the file: at the limit the header is appended ...
    {
        TFileLogProvider again(options(limit));
        again.Enable();
        drain(again);
    }
    EXPECT_EQ(readAll(current()), header + line(3) + header);
    // ... above it the file is rotated before the header.
    TFileLogProvider smaller(options(limit - 1));
    smaller.Enable();
    drain(smaller);
    EXPECT_EQ(readAll(current()), header);
    EXPECT_EQ(readAll(path(QStringLiteral("application.1.log"))), header + line(3) + header);
    EXPECT_EQ(readAll(path(QStringLiteral("application.2.log"))), header + line(1) + line(2));
    EXPECT_TRUE(errors.empty());
}

// A file from an earlier day is rotated before the first header of the run, and a run that
// passes midnight rotates at its next line.
TEST_F(LogRotationTest, EarlierDayRotates)
{
    write(QStringLiteral("application.log"), "old\r\n");
    FixedLogClock::ms += 24 * 3600 * 1000LL;
    TFileLogProvider provider(options(DefaultLogMaxSizeBytes));
    provider.Enable();
    provider.Enqueue(line(1));
    drain(provider);
    EXPECT_EQ(readAll(path(QStringLiteral("application.1.log"))), QByteArray("old\r\n"));
    const QByteArray first = readAll(current());
    EXPECT_TRUE(first.startsWith(QByteArray(70, '-')));
    EXPECT_TRUE(first.endsWith(line(1)));

    FixedLogClock::ms += 24 * 3600 * 1000LL;
    provider.Enqueue(line(2));
    drain(provider);
    EXPECT_EQ(readAll(path(QStringLiteral("application.2.log"))), QByteArray("old\r\n"));
    EXPECT_EQ(readAll(path(QStringLiteral("application.1.log"))), first);
    EXPECT_TRUE(readAll(current()).endsWith(line(2)));
}

// With ten rotated files present, number 10 goes and the others move up by one.
TEST_F(LogRotationTest, TenRotatedFilesShift)
{
    for (int n = 1; n <= 10; ++n)
        write(QStringLiteral("application.%1.log").arg(n), QByteArray::number(n));
    write(QStringLiteral("application.log"), "cur");
    FixedLogClock::ms += 24 * 3600 * 1000LL;
    TFileLogProvider provider(options(DefaultLogMaxSizeBytes));
    provider.Enable();
    drain(provider);

    EXPECT_EQ(readAll(path(QStringLiteral("application.1.log"))), QByteArray("cur"));
    for (int n = 2; n <= 10; ++n)
        EXPECT_EQ(readAll(path(QStringLiteral("application.%1.log").arg(n))), QByteArray::number(n - 1)) << n;
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("application.11.log"))));
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : qPrintable(errors[0]));
}

// A rotation that fails is reported once, not before every line, and writing goes on.
TEST_F(LogRotationTest, FailedRotationBacksOff)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("application.10.log/keep")));
    TFileLogProvider provider(options(1));
    provider.Enable();
    for (int n = 1; n <= 20; ++n)
        provider.Enqueue(line(n));
    drain(provider);

    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].startsWith(QStringLiteral("Can't rotate log file: ")));
    const QList<QByteArray> lines = linesAfterHeader(readAll(current()));
    ASSERT_EQ(lines.size(), 20);
    EXPECT_EQ(lines.last(), line(20));
}

// Deleting the file or its folder while the program runs: the next line goes to a new file that
// starts with the header, not into the deleted one.
TEST_F(LogRotationTest, DeletedFileOrFolderGetsANewFileWithItsHeader)
{
    TFileLogProvider::Options o = options(DefaultLogMaxSizeBytes);
    const QString folder = path(QStringLiteral("logs"));
    o.fileName = folder + QStringLiteral("/application.log");
    ASSERT_TRUE(QDir().mkpath(folder));
    TFileLogProvider provider(o);
    provider.Enable();
    provider.Enqueue(line(1));
    drain(provider);

    const QByteArray header = provider.WriteHeader(FixedLogClock::now());
    const QByteArray rule = header.left(header.indexOf('\n') + 1);
    ASSERT_TRUE(QFile::remove(o.fileName));
    provider.Enqueue(line(2));
    drain(provider);
    QByteArray text = readAll(o.fileName);
    EXPECT_TRUE(text.startsWith(rule)) << text.toStdString();
    EXPECT_EQ(linesAfterHeader(text), QList<QByteArray>{line(2)});

    ASSERT_TRUE(QDir(folder).removeRecursively());
    provider.Enqueue(line(3));
    drain(provider);
    text = readAll(o.fileName);
    EXPECT_TRUE(text.startsWith(rule)) << text.toStdString();
    EXPECT_EQ(linesAfterHeader(text), QList<QByteArray>{line(3)});
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : qPrintable(errors[0]));
}

// A disk that fills in the middle of a line: the next line that can be written starts on a line
// of its own instead of being glued to the torn one.
TEST_F(LogRotationTest, TornLineIsNotGluedToTheNext)
{
    IgnoreFileSizeLimitSignal();
    TFileLogProvider provider(options(DefaultLogMaxSizeBytes));
    provider.Enable();
    drain(provider);
    const auto headerSize = QFileInfo(current()).size();
    {
        ScopedFileSizeLimit limit(rlim_t(headerSize + 10));
        ASSERT_TRUE(limit.ok());
        provider.Enqueue(line(1));
        drain(provider);
    }
    provider.Enqueue(line(2));
    drain(provider);

    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], QStringLiteral("Error writting to file log!"));
    EXPECT_EQ(readAll(current()).mid(headerSize), line(1).left(10) + "\r\n" + line(2));
}

// A writer stuck on its file (a FIFO nobody reads yet) is left behind by Disable; enabling the
// provider again must not start a second writer on the same file and state.
TEST(LogWriter, ProviderWithAWriterLeftBehindStaysOff)
{
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("application.log"));
    const QByteArray fifo = QFile::encodeName(name);
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    TFileLogProvider::Options o;
    o.fileName = name;
    TFileLogProvider provider(o);
    provider.Enable(); // the writer blocks opening the FIFO
    provider.Disable(std::chrono::milliseconds(0));
    provider.Enable();
    EXPECT_FALSE(provider.IsEnabled());

    // Let the stuck writer go: it writes its header block and ends.
    const auto oldPipeHandler = std::signal(SIGPIPE, SIG_IGN);
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const QByteArray rule(70, '-');
    QByteArray got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.count(rule) < 2 && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{reader, POLLIN, 0};
        char buf[4096];
        if (::poll(&pfd, 1, 100) > 0) {
            const ssize_t n = ::read(reader, buf, sizeof buf);
            if (n > 0)
                got.append(buf, n);
        }
    }
    ::close(reader);
    std::signal(SIGPIPE, oldPipeHandler);
    EXPECT_EQ(got.count(rule), 2); // one writer, one header block
}

} // namespace
