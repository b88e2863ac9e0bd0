// The example plug-ins shipped in plugins/: loaded and run as a user would.
#include "TelemetryTestSupport.h"

#include "Devices/DeviceTestSupport.h"
#include "Foundation/uConsts.h"
#include "Plugins/uPlugins.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

TEST_F(TelemetryTest, ExamplePluginsLoadAndTheGameReadsItsUdpBlock)
{
    QTemporaryDir dir;
    SetAppDir(dir.path());
    QDir().mkpath(PluginsDir());
    const QDir examples(QStringLiteral(ZAV_SOURCE_DIR "/plugins"));
    for (const QString &name : examples.entryList(QDir::Files))
        ASSERT_TRUE(QFile::copy(examples.filePath(name), PluginsDir() + name)) << name.toStdString();

    DeviceLogCapture log;
    QComboBox selector;
    selector.addItem(QStringLiteral("Select Plugin"));
    TPluginManager manager(nullptr, {}, true);
    ASSERT_TRUE(manager.Initialized());
    manager.LoadPlugins(&selector);
    ASSERT_EQ(selector.count(), 2);
    EXPECT_EQ(selector.itemText(1), QStringLiteral("Example UDP game"));
    EXPECT_TRUE(log.Window().filter(QStringLiteral("Example generic plug-in loaded")).size() == 1);

    ASSERT_TRUE(TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), 0, TTmBytes::Size, true));
    ASSERT_TRUE(TTelemetry<TTmBytes>::CreateSharedData(QStringLiteral("$ZAVUDP"), 1, TTmBytes::Size, true));
    ASSERT_TRUE(manager.LoadGameScript(1));
    ASSERT_TRUE(manager.RunText(
        QStringLiteral("UDP_BLOCK_PATH = '%1'").arg(SharedMemoryPath(QStringLiteral("$ZAVUDP1")))));
    manager.Exec();
    EXPECT_EQ(UdpPatterns()[1], QStringLiteral("$5A $47"));

    QByteArray datagram("ZG");
    datagram.resize(15);
    qToLittleEndian(6500.5f, datagram.data() + 2);
    qToLittleEndian(8000.0f, datagram.data() + 6);
    qToLittleEndian(212.25f, datagram.data() + 10);
    datagram[14] = char(4);
    EXPECT_EQ(RouteUdpDatagram(datagram), 1);
    manager.Exec();
    EXPECT_EQ(TmReport.RPM, 6500.5f);
    EXPECT_EQ(TmReport.MaxRPM, 8000.0f);
    EXPECT_EQ(TmReport.SpeedKmh, 212.25f);
    EXPECT_EQ(TmReport.Gear, 4);
    EXPECT_EQ(manager.Stats().MsgCount(), 2);
}
