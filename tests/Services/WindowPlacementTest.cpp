#include "Services/uWindowPlacement.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace WindowPlacement;

const QSize Main(1080, 630);
const QSize Log(330, 630);

QRect Inside(const QPoint &topLeft, const QSize &size)
{
    return {topLeft, size};
}

TEST(WindowPlacement, FirstActivationCentresMainAndLogTogether)
{
    const struct
    {
        QRect area;
        int left;
    } table[] = {
        {QRect(0, 0, 1920, 1040), 255},    // (1920 - 1080 - 330) / 2
        {QRect(0, 0, 1600, 1000), 95},     // the pair fits: its right edge at 1510
        {QRect(1920, 0, 1600, 900), 2015}, // a second screen right of the first
        {QRect(0, 0, 1366, 768), -22},     // too narrow: rounded toward zero, kept on it below
        {QRect(0, 0, 1411, 768), 0},       // 0.5 rounds toward zero
    };
    for (const auto &row : table)
        EXPECT_EQ(CentredPairLeft(row.area, Main.width(), Log.width()), row.left) << row.area.width();
}

TEST(WindowPlacement, TheLogWindowNarrowsToDockBesideTheMainWindow)
{
    const struct
    {
        int area, mainFrame, frameExtra, width;
    } table[] = {
        {1920, 1080, 0, 330}, // room enough: its own width
        {1415, 1080, 0, 330}, // just enough
        {1366, 1080, 0, 281}, // what is left beside the main window
        {1366, 1084, 4, 273}, // borders count on both windows
        {1280, 1080, 0, 240}, // never below the least width
    };
    for (const auto &row : table)
        EXPECT_EQ(DockedLogWidth(row.area, row.mainFrame, row.frameExtra, 330, 240), row.width) << row.area;
}

TEST(WindowPlacement, ThePairIsKeptOnTheAreaMovedAsLittleAsPossible)
{
    const QRect area(0, 0, 1600, 1000);
    const struct
    {
        QPoint main;
        QSize log;
        QPoint expected;
    } table[] = {
        {{100, 50}, Log, {100, 50}},       // fits: stays
        {{260, 185}, Log, {185, 185}},     // centred alone, log cut off: moves left by 75
        {{260, 185}, QSize(), {260, 185}}, // no log window: the main window alone fits
        {{-40, -10}, Log, {0, 0}},         // above and left of the area
        {{300, 600}, Log, {185, 370}},     // below: up to the bottom edge
        {{900, 100}, QSize(), {520, 100}},
    };
    for (const auto &row : table)
        EXPECT_EQ(KeepPairOnArea(Inside(row.main, Main), row.log, area), row.expected)
            << row.main.x() << "," << row.main.y();

    // Too narrow and too short for the pair: the main window goes to the top left corner.
    EXPECT_EQ(KeepPairOnArea(Inside({143, 69}, Main), Log, QRect(0, 0, 1366, 600)), QPoint(0, 0));
    // Another screen's area.
    EXPECT_EQ(KeepPairOnArea(Inside({3400, 20}, Main), Log, QRect(1920, 0, 1600, 1000)), QPoint(2105, 20));
}

TEST(WindowPlacement, TheLogWindowDocksWhereItStaysVisible)
{
    const QPoint rel(Main.width() + DockGap, 0);
    const struct
    {
        QRect area;
        QPoint main;
        QPoint expected;
    } table[] = {
        {QRect(0, 0, 1600, 1000), {95, 100}, {1180, 100}}, // beside, right
        {QRect(0, 0, 1600, 1000), {400, 100}, {65, 100}},  // no room right: left side
        {QRect(0, 0, 1366, 768), {0, 69}, {1036, 69}},     // no room either side: inside the edge
        {QRect(0, 0, 1366, 768), {143, 69}, {1036, 69}},
        {QRect(0, 0, 1600, 700), {95, 200}, {1180, 70}},    // kept above the bottom edge
        {QRect(1600, 0, 1600, 1000), {1700, 0}, {2785, 0}}, // on a second screen
    };
    for (const auto &row : table)
        EXPECT_EQ(DockedLogPos(Inside(row.main, Main), rel, Log, row.area), row.expected)
            << row.area.width() << " " << row.main.x();
}

TEST(WindowPlacement, ToastsStackUpAndWrapIntoColumnsOnAShortArea)
{
    const QSize toast(198, 44);
    const QRect tall(0, 0, 1600, 1000);
    const std::vector<QSize> three(3, toast);
    const std::vector<QPoint> stacked = ToastPositions(three, tall);
    ASSERT_EQ(stacked.size(), 3u);
    EXPECT_EQ(stacked[0], QPoint(1402, 956)); // newest at the bottom right
    EXPECT_EQ(stacked[1], QPoint(1402, 912));
    EXPECT_EQ(stacked[2], QPoint(1402, 868));

    // Room for two per column: the third starts a column to the left, from the bottom again.
    const QRect shortArea(0, 20, 1366, 100);
    const std::vector<QSize> five(5, toast);
    const std::vector<QPoint> wrapped = ToastPositions(five, shortArea);
    const std::vector<QPoint> expected = {{1168, 76}, {1168, 32}, {970, 76}, {970, 32}, {772, 76}};
    EXPECT_EQ(wrapped, expected);
    for (const QPoint &p : wrapped)
        EXPECT_TRUE(shortArea.contains(QRect(p, toast))) << p.x() << "," << p.y();

    // A wider toast in a column moves the next column past it.
    const std::vector<QSize> mixed = {toast, QSize(300, 44), toast};
    const std::vector<QPoint> mixedPlaces = ToastPositions(mixed, shortArea);
    EXPECT_EQ(mixedPlaces[1], QPoint(1066, 32));
    EXPECT_EQ(mixedPlaces[2], QPoint(868, 76));

    // Taller than the whole area: its top stays on it.
    EXPECT_EQ(ToastPositions({QSize(198, 150)}, shortArea).front(), QPoint(1168, 20));
}

} // namespace
