// The example plug-ins shipped in plugins/: loaded and run as a user would.
#include "TelemetryTestSupport.h"

#include "Devices/DeviceTestSupport.h"
#include "Foundation/uConsts.h"
#include "Plugins/uPlugins.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtEndian>

// Copies every file in the source tree's plugins folder into a temporary AppDir. It checks that
// the selector lists one telemetry game and that the generic example logs its load. Then the game
// script, pointed at shared block 1, must decode a routed datagram into TmReport.
TEST_F(TelemetryTest, ExamplePluginsLoadAndTheGameReadsItsUdpBlock)
{
    QTemporaryDir dir;
    SetAppDir(dir.path());
    // PluginsDir() follows the AppDir set just above, so the folder is created inside the
    // temporary directory before the copies.
    QDir().mkpath(PluginsDir());
    const QDir examples(QStringLiteral(ZAV_SOURCE_DIR "/plugins"));
    for (const QString &name : examples.entryList(QDir::Files)) {
        ASSERT_TRUE(QFile::copy(examples.filePath(name), PluginsDir() + name)) << name.toStdString();
        // Only files no one else may write are run, whatever the checkout's umask.
        QFile::setPermissions(PluginsDir() + name, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ReadGroup | QFileDevice::ReadOther);
    }

    DeviceLogCapture log;
    QComboBox selector;
    selector.addItem(QStringLiteral("Select Plugin"));
    TPluginManager manager(nullptr, {}, true);
    ASSERT_TRUE(manager.Initialized());
    manager.LoadPlugins(&selector);
    // Index 0 is the placeholder added above, so a count of 2 means exactly one telemetry plug-in
    // was listed.
    ASSERT_EQ(selector.count(), 2);
    EXPECT_EQ(selector.itemText(1), QStringLiteral("Example UDP game"));
    EXPECT_TRUE(log.Window().filter(QStringLiteral("Example generic plug-in loaded")).size() == 1);

    // Both blocks exist so that index 1 has a target; the script is then given block 1's file path
    // through SharedMemoryPath.
    ASSERT_TRUE(TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), 0, TTmBytes::Size, true));
    ASSERT_TRUE(TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), 1, TTmBytes::Size, true));
    ASSERT_TRUE(manager.LoadGameScript(1));
    ASSERT_TRUE(manager.RunText(
        QStringLiteral("UDP_BLOCK_PATH = '%1'").arg(SharedMemoryPath(QStringLiteral("$ZAVUDP1")))));
    // This first Exec runs the game script's set-up, which registers its pattern for block 1.
    manager.Exec();
    EXPECT_EQ(UdpPatterns()[1], QStringLiteral("$5A $47"));

    // Layout traced by the writes below: bytes 0-1 the header, 2-5 RPM, 6-9 MaxRPM and 10-13 speed
    // as little-endian floats, and byte 14 the gear. Every one of the 15 bytes is written.
    QByteArray datagram("ZG");
    datagram.resize(15);
    qToLittleEndian(6500.5f, datagram.data() + 2);
    qToLittleEndian(8000.0f, datagram.data() + 6);
    qToLittleEndian(212.25f, datagram.data() + 10);
    datagram[14] = char(4);
    // The return value is the index of the block that the datagram went to.
    EXPECT_EQ(RouteUdpDatagram(datagram), 1);
    manager.Exec();
    EXPECT_EQ(TmReport.RPM, 6500.5f);
    EXPECT_EQ(TmReport.MaxRPM, 8000.0f);
    EXPECT_EQ(TmReport.SpeedKmh, 212.25f);
    EXPECT_EQ(TmReport.Gear, 4);
    // Each of the two Exec calls counts once.
    EXPECT_EQ(manager.Stats().MsgCount(), 2);
}

// The build places the examples beside each program, so a fresh build's game selector lists them.
TEST_F(TelemetryTest, ExamplePluginsArePlacedBesideTheBuiltPrograms)
{
    // ZAV_PROGRAM_DIR, and ZAV_VIRTUAL_PROGRAM_DIR when the build defines it, are each checked the
    // same way.
    QStringList programDirs{QStringLiteral(ZAV_PROGRAM_DIR)};
#ifdef ZAV_VIRTUAL_PROGRAM_DIR
    programDirs << QStringLiteral(ZAV_VIRTUAL_PROGRAM_DIR);
#endif
    const QDir examples(QStringLiteral(ZAV_SOURCE_DIR "/plugins"));
    const QStringList names =
        examples.entryList({QStringLiteral("*.zap"), QStringLiteral("*.zae")}, QDir::Files);
    ASSERT_FALSE(names.isEmpty());
    const QString appDir = AppDir();
    // The guard restores the fixture's AppDir even when an ASSERT leaves the loop early.
    const auto restore = qScopeGuard([&] { SetAppDir(appDir); });
    for (const QString &programDir : programDirs) {
        SCOPED_TRACE(programDir.toStdString());
        SetAppDir(programDir);
        for (const QString &name : names) {
            QFile source(examples.filePath(name));
            QFile placed(PluginsDir() + name);
            ASSERT_TRUE(source.open(QIODevice::ReadOnly));
            ASSERT_TRUE(placed.open(QIODevice::ReadOnly)) << name.toStdString();
            // The bytes must match exactly, so a stale copy beside a program fails here.
            EXPECT_EQ(placed.readAll(), source.readAll()) << name.toStdString();
        }
        DeviceLogCapture log;
        QComboBox selector;
        selector.addItem(QStringLiteral("Select Plugin"));
        TPluginManager manager(nullptr, {}, true);
        ASSERT_TRUE(manager.Initialized());
        manager.LoadPlugins(&selector);
        // On failure the whole captured log is printed to show why a plug-in was refused.
        EXPECT_EQ(selector.count(), 2) << log.Window().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(log.Window().filter(QStringLiteral(" is not loaded: ")).isEmpty());
    }
}
