/*
 * Tests the statistics and about windows. TFormStats reads its counters through the getter lambdas
 * of TStatsSources on every tick. StatTimerTimer is called directly so that ticks happen exactly
 * when the test wants them. TDeviceStats takes a clock lambda, so its rate follows the test's now
 * variable. The about test checks the labels against the version and file-date helpers.
 */
#include "Services/fAbout.h"
#include "Services/fStats.h"

#include "Devices/uDevTypes.h"
#include "Foundation/uVersion.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTimer>

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace {

// Looks a label up by name; a missing label fails the test and reads as an empty string.
QString labelText(QWidget &form, const char *name)
{
    auto *label = form.findChild<QLabel *>(QString::fromLatin1(name));
    EXPECT_NE(label, nullptr) << name;
    return label ? label->text() : QString();
}

TEST(FormStats, RowsShowRateOnceAvailableAndTheWholeCounter)
{
    // Device objects as the program makes them, without bus subscriptions.
    TvDevice base(TDeviceType::typWheelBase, nullptr, 40, false);
    TvDevice pedal(TDeviceType::typPedal, nullptr, 40, false);
    std::int64_t now = 0;
    // The plug-in statistics read the local now as their clock.
    TDeviceStats plugin([&] { return now; });

    // Two of the getters return nullptr, so their rows have no statistics to read.
    TFormStats form(TFormStats::TStatsSources{[&] { return &base.Stats; }, [] { return nullptr; },
                                              [&] { return &pedal.Stats; }, [] { return nullptr; },
                                              [&] { return &plugin; }});
    // Every row starts at "0" before the first tick.
    for (const char *name : {"BaseRate", "CurrentBaseCounter", "ShifterRate", "PluginExecCount"})
        EXPECT_EQ(labelText(form, name), QStringLiteral("0")) << name;

    for (int i = 0; i < 3; ++i)
        base.Stats.IncCounter();
    // Reset comes before counting, so the 42 increments start from a clean counter.
    plugin.Reset();
    for (int i = 0; i < 42; ++i)
        plugin.IncCounter();
    form.StatTimerTimer();
    EXPECT_EQ(labelText(form, "CurrentBaseCounter"), QStringLiteral("3"));
    EXPECT_EQ(labelText(form, "BaseRate"), QStringLiteral("0")); // no rate measured yet
    EXPECT_EQ(labelText(form, "PluginExecCount"), QStringLiteral("42"));
    EXPECT_EQ(labelText(form, "PluginExecRate"), QStringLiteral("0"));

    now = 1000;
    // Once the clock has moved from 0 to 1000, CalcRate turns the 42 counts into a rate of 42 and
    // starts the counter again, so one more increment reads as 1.
    plugin.CalcRate();
    plugin.IncCounter();
    form.StatTimerTimer();
    EXPECT_EQ(labelText(form, "PluginExecRate"), QStringLiteral("42"));
    EXPECT_EQ(labelText(form, "PluginExecCount"), QStringLiteral("1"));

    // The rate keeps its text while the statistics have none (after a reset).
    plugin.Reset();
    form.StatTimerTimer();
    EXPECT_EQ(labelText(form, "PluginExecRate"), QStringLiteral("42"));
    EXPECT_EQ(labelText(form, "PluginExecCount"), QStringLiteral("0"));
}

TEST(FormStats, TimerRunsOnlyWhileShown)
{
    TFormStats form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Statistics"));
    EXPECT_EQ(form.size(), QSize(311, 150));
    // The form is built with a 150 interval, but the timer starts only when the form is shown and
    // stops when it is closed.
    EXPECT_EQ(form.StatTimer()->interval(), 150);
    EXPECT_FALSE(form.StatTimer()->isActive());
    form.show();
    EXPECT_TRUE(form.StatTimer()->isActive());
    form.close();
    EXPECT_FALSE(form.StatTimer()->isActive());
    // With no device objects and no plug-in statistics, a tick changes nothing.
    form.StatTimerTimer();
    EXPECT_EQ(labelText(form, "CurrentPedalCounter"), QStringLiteral("0"));
}

TEST(FormAbout, ShowsProductVersionAndBuildDate)
{
    TFormAbout about;
    about.show();
    EXPECT_EQ(about.windowTitle(), QStringLiteral("About"));
    EXPECT_TRUE(about.isModal());
    EXPECT_EQ(labelText(about, "ProductName"), QStringLiteral("ZAV Configuration"));
    // The version label joins the file version and the build id with "@".
    EXPECT_EQ(labelText(about, "Version"), GetFileVersion() + QStringLiteral("@") + GetBuildId());
    const QDateTime built = GetFileDateTime(QCoreApplication::applicationFilePath());
    // The build date is the modification time of the running executable, written in the yyyy/MM/dd
    // hh:mm:ss pattern.
    EXPECT_EQ(labelText(about, "BuildDate"), built.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                    .match(labelText(about, "BuildDate"))
                    .hasMatch());
}

} // namespace
