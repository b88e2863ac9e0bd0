/*
 * Tests loading TConfig from a TBrimConfig INI store. Each fixture test writes a temporary
 * ZAVConfig.ini, points the store at it, then checks the fields Load produces, both the defaults
 * for an empty file and the clamping of numeric values. LoadConfig must change nothing when no
 * global store is set. The last test reads string and integer fields on another thread while the
 * main thread loads and assigns them, checking that the reader only ever sees complete values
 * within range.
 */
#include "Foundation/uBrimConfigFile.h"
#include "Foundation/uConfig.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class ConfigTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    TBrimConfig store{nullptr, 24 * 3600 * 1000};

    // The file is closed before SetPath so that all written bytes are on disk when the store reads
    // them.
    void UseFile(const QByteArray &bytes)
    {
        const QString path = dir.filePath(QStringLiteral("ZAVConfig.ini"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        store.SetPath(path);
    }
};

TEST_F(ConfigTest, EmptyFileGivesTheDefaults)
{
    UseFile("");
    TConfig config;
    // Non-default values are set first, so Load must actively reset them to the defaults.
    config.CapturePkts = true;
    config.QueueDelay = 1;
    config.Load(store);
    EXPECT_FALSE(config.CapturePkts);
    EXPECT_EQ(config.PluginMetaURL.load(), QString());
    EXPECT_FALSE(config.EnableFileLog);
    EXPECT_EQ(config.GraphSamplingRate, 40);
    EXPECT_EQ(config.CustomPythonVersion.load(), QStringLiteral("3.8"));
    EXPECT_EQ(config.CustomPythonDLLFile.load(), QStringLiteral("python38.dll"));
    EXPECT_EQ(config.QueueDelay, 200);
}

TEST_F(ConfigTest, FieldsComeFromTheirKeysClampedAtTheBoundaries)
{
    const struct
    {
        int graphSamplingRate, queueDelayMs, expectedRate, expectedDelay;
    } cases[] = {
        {9, 49, 10, 50}, {10, 50, 10, 50}, {100, 2000, 100, 2000}, {101, 2001, 100, 2000}, {-5, 0, 10, 50},
    };
    for (const auto &c : cases) {
        UseFile(QStringLiteral("[Packets]\r\nCaptureRecvPkts=1\r\nGraphSamplingRate=%1\r\nQueueDelayMs=%2\r\n"
                               "[Plugins]\r\nStore=https://example.invalid/store/\r\n"
                               "[Debug]\r\nLogToFile=1\r\n[Python]\r\nVersion=3.11\r\nDLLFileName=x.so\r\n")
                    .arg(c.graphSamplingRate)
                    .arg(c.queueDelayMs)
                    .toUtf8());
        // The path does not change between cases, so Reload is what makes the store read the
        // rewritten file.
        store.Reload();
        TConfig config;
        config.Load(store);
        EXPECT_EQ(config.GraphSamplingRate, c.expectedRate) << c.graphSamplingRate;
        EXPECT_EQ(config.QueueDelay, c.expectedDelay) << c.queueDelayMs;
        EXPECT_TRUE(config.CapturePkts);
        EXPECT_TRUE(config.EnableFileLog);
        EXPECT_EQ(config.PluginMetaURL.load(), QStringLiteral("https://example.invalid/store/"));
        EXPECT_EQ(config.CustomPythonVersion.load(), QStringLiteral("3.11"));
        EXPECT_EQ(config.CustomPythonDLLFile.load(), QStringLiteral("x.so"));
    }
}

TEST(LoadConfigTest, DoesNothingWithoutAStore)
{
    TBrimConfig *const before = ConfigFile();
    SetConfigFile(nullptr);
    const int delay = Config.QueueDelay;
    EXPECT_NO_THROW(LoadConfig());
    EXPECT_EQ(Config.QueueDelay, delay);
    // The previous global store is put back so that later tests see it.
    SetConfigFile(before);
}

TEST_F(ConfigTest, FieldsCanBeReadWhileTheMainThreadLoads)
{
    UseFile("[Plugins]\r\nStore=a\r\n");
    TConfig config;
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const QString url = config.PluginMetaURL;
            const int delay = config.QueueDelay;
            // Any value seen must be one the main thread could have stored: empty before the first
            // load, "a" from the file, or "b" by assignment, with the delay inside its clamped
            // range.
            if ((url != "" && url != "a" && url != "b") || delay < 50 || delay > 2000)
                ++bad;
        }
    });
    // Load and assignment alternate, so the string keeps switching between "a" and "b" while the
    // reader runs.
    for (int i = 0; i < 200; ++i) {
        config.Load(store);
        config.PluginMetaURL = QStringLiteral("b");
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
