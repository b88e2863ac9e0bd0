/*
 * Unit tests for the LED helpers and the button-box records. They cover bit helpers that use only
 * the low five bits of the bit number, an MSB-first bit test, and conversion between a packed
 * colour value and QColor. They also cover the numbered lamp grid, the effect checkboxes, and the
 * fixed-layout config and button-list records. Each test builds its own widgets or records, so no
 * state is shared between tests.
 */
#include "Pages/fButtonBox.h"
#include "Pages/uLedButtons.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// One row of expected results: the bit test of value at n, and value after setting or after
// clearing that bit.
struct BitCase
{
    std::uint32_t value;
    std::uint8_t n;
    bool isSet;
    std::uint32_t afterSet;
    std::uint32_t afterClear;
};

TEST(LedButtons, BitHelpersMaskTheBitNumber)
{
    // Rows with n of 32, 40 and 63 check that only the low five bits of n count; setting a bit
    // that is already set leaves the value unchanged.
    const BitCase cases[] = {
        {0x00000001, 0, true, 0x00000001, 0x00000000},   {0x00000000, 31, false, 0x80000000, 0x00000000},
        {0x00000001, 32, true, 0x00000001, 0x00000000},  // 32 and 31 = 0
        {0x00000100, 40, true, 0x00000100, 0x00000000},  // 40 and 31 = 8
        {0x7FFFFFFF, 63, false, 0xFFFFFFFF, 0x7FFFFFFF}, // 63 and 31 = 31
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(IsBitSet(c.value, c.n), c.isSet);
        EXPECT_EQ(SetBit(c.value, c.n), c.afterSet);
        EXPECT_EQ(ClearBit(c.value, c.n), c.afterClear);
        // SetBitTo must agree with SetBit for true and with ClearBit for false.
        EXPECT_EQ(SetBitTo(c.value, c.n, true), c.afterSet);
        EXPECT_EQ(SetBitTo(c.value, c.n, false), c.afterClear);
    }
}

TEST(LedButtons, MsbCountsFromTheTop)
{
    // Bit number n counts from the top, so it tests bit 31 - n: n = 0 is 0x80000000, n = 31 is
    // 0x00000001, and 31 - 11 = 20 gives 0x00100000.
    EXPECT_TRUE(IsBitSetMsb(0x80000000u, 0));
    EXPECT_FALSE(IsBitSetMsb(0x80000000u, 31));
    EXPECT_TRUE(IsBitSetMsb(0x00100000u, 11)); // bit 20, "Switch Color on Press"
    EXPECT_TRUE(IsBitSetMsb(0x00000001u, 31));
}

TEST(LedButtons, ColorRefIsRedInTheLowByte)
{
    // Red sits in the low byte, green in the next and blue in the third, so 0x8000 has 0x80 = 128
    // in the green byte.
    EXPECT_EQ(ColorRefToQColor(255), QColor(255, 0, 0));
    EXPECT_EQ(ColorRefToQColor(0x8000), QColor(0, 128, 0));
    EXPECT_EQ(ColorRefToQColor(65280), QColor(0, 255, 0));
    EXPECT_EQ(ColorRefToQColor(0x808080), QColor(128, 128, 128));
    EXPECT_EQ(QColorToColorRef(QColor(Qt::white)), 0x00FFFFFFu);
    EXPECT_EQ(QColorToColorRef(QColor(255, 0, 0)), 0x000000FFu);
    // The reverse packs blue highest: (0x12, 0x34, 0x56) becomes 0x00563412, with the top byte
    // left at zero.
    EXPECT_EQ(QColorToColorRef(QColor(0x12, 0x34, 0x56)), 0x00563412u);
}

TEST(LedButtons, GridNumbersLampsRowByRow)
{
    QGroupBox box;
    TButtonGrid grid;
    // Eight columns by six rows of 32-pixel lamps. The tag is row * columns + column (2 * 8 + 3 =
    // 19), the caption is tag + 1 so the last lamp reads 48, and new lamps start red.
    CreateButtonGrid(&box, grid, 8, 6, 32);
    ASSERT_EQ(grid.size(), 6u);
    ASSERT_EQ(grid[0].size(), 8u);
    EXPECT_EQ(grid[0][0]->text(), "1");
    EXPECT_EQ(grid[0][0]->tag(), 0);
    EXPECT_EQ(grid[5][7]->text(), "48");
    EXPECT_EQ(grid[5][7]->tag(), 47);
    EXPECT_EQ(grid[2][3]->tag(), 19);
    EXPECT_EQ(grid[2][3]->size(), QSize(32, 32));
    EXPECT_EQ(grid[2][3]->colorRef(), ColorRefRed);
}

TEST(LedButtons, LampsFollowButtonsAndEncButtons)
{
    QGroupBox box;
    TButtonGrid grid;
    CreateButtonGrid(&box, grid, 8, 8, 48);
    // Maps a lamp number to its cell, eight lamps per row.
    auto lamp = [&](int n) { return grid[static_cast<std::size_t>(n / 8)][static_cast<std::size_t>(n % 8)]; };

    struct LampCase
    {
        int lamp;
        std::uint32_t buttons;
        std::uint32_t enc;
    };
    // Lamps 0 to 31 follow the bits of Buttons and lamps 32 to 63 the bits of EncButtons, so lamp
    // 40 is EncButtons bit 8 (0x100). Exactly one lamp is lit per case; it turns lime and all
    // others red.
    const LampCase cases[] = {
        {0, 0x00000001, 0},  {31, 0x80000000, 0}, {32, 0, 0x00000001},
        {40, 0, 0x00000100}, {63, 0, 0x80000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lamp);
        SetLampStates(grid, c.buttons, c.enc);
        for (int n = 0; n < 64; ++n) {
            EXPECT_EQ(lamp(n)->isLit(), n == c.lamp) << "lamp " << n;
            EXPECT_EQ(lamp(n)->colorRef(), n == c.lamp ? ColorRefLime : ColorRefRed);
        }
    }
    // Lighting a lamp keeps its numbered caption.
    EXPECT_EQ(lamp(40)->text(), "41");

    // With no bits set, every lamp goes back to 255, which is red in the low byte.
    SetLampStates(grid, 0, 0);
    for (int n = 0; n < 64; ++n)
        EXPECT_EQ(lamp(n)->colorRef(), 255u);
}

TEST(LedButtons, ShowingEffectsTicksByBitWithoutChangeSignals)
{
    QGroupBox box;
    QCheckBox halloween(&box), strobe(&box), switchColor(&box);
    // Each entry pairs a bit number with the box it drives.
    const LedEffectBox boxes[] = {{31, &halloween}, {22, &strobe}, {20, &switchColor}};
    QSignalSpy toggled(&strobe, &QCheckBox::toggled);
    QSignalSpy clicked(&strobe, &QCheckBox::clicked);
    // Boxes are ticked from their bits while bit 20 stays clear. Both spies must stay empty, so
    // loading a mask runs no change handlers, and reading the boxes back rebuilds the same mask.
    ShowLedEffects(boxes, (1u << 31) | (1u << 22));
    EXPECT_TRUE(halloween.isChecked());
    EXPECT_TRUE(strobe.isChecked());
    EXPECT_FALSE(switchColor.isChecked());
    EXPECT_EQ(toggled.count() + clicked.count(), 0);
    EXPECT_EQ(LedEffectsMask(boxes), (1u << 31) | (1u << 22));
}

TEST(ButtonBoxRecords, ConfigLayoutIsLittleEndianAtFixedOffsets)
{
    TButtonBoxConfig rec;
    rec.EnableLED = true;
    rec.FadeColor = 0x00112233;
    rec.LedBrightness = 0x44;
    rec.LedSpeed = 0x55;
    rec.LEDEffects = 0x80100000;
    // Offsets in the 11-byte record: 0 EnableLED, 1 to 4 FadeColor low byte first, 5
    // LedBrightness, 6 LedSpeed, 7 to 10 LEDEffects low byte first.
    const std::array<std::uint8_t, 11> golden = {0x01, 0x33, 0x22, 0x11, 0x00, 0x44,
                                                 0x55, 0x00, 0x00, 0x10, 0x80};
    EXPECT_EQ(rec.Encode(), golden);
    EXPECT_EQ(TButtonBoxConfig::Decode(golden), rec);
}

TEST(ButtonBoxRecords, DecodeChecksLengthAndReadsBooleansAsNonZero)
{
    // Ten bytes are too few and give no record. Twelve are accepted and the last byte, 0xEE, is
    // not read. An EnableLED byte of 0x02 counts as true, and bytes 7 to 10 (0, 0, 0, 0xF0) read
    // as 0xF0000000.
    const std::array<std::uint8_t, 12> bytes = {0x02, 0xFF, 0, 0, 0, 1, 2, 0, 0, 0, 0xF0, 0xEE};
    EXPECT_FALSE(TButtonBoxConfig::Decode(std::span(bytes).first(10)).has_value());
    const auto rec = TButtonBoxConfig::Decode(bytes);
    ASSERT_TRUE(rec.has_value());
    EXPECT_TRUE(rec->EnableLED);
    EXPECT_EQ(rec->FadeColor, 0xFFu);
    EXPECT_EQ(rec->LEDEffects, 0xF0000000u);
}

TEST(ButtonBoxRecords, ButtonListSplitsAt32)
{
    // The first four bytes, low first, are Buttons and the next four are EncButtons, so 00 01 00
    // 80 gives 0x80000100; seven bytes are refused.
    const std::array<std::uint8_t, 8> bytes = {0x01, 0x00, 0x00, 0x80, 0x00, 0x01, 0x00, 0x80};
    EXPECT_FALSE(TButtonList::Decode(std::span(bytes).first(7)).has_value());
    const auto list = TButtonList::Decode(bytes);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->Buttons, 0x80000001u);
    EXPECT_EQ(list->EncButtons, 0x80000100u);
}

} // namespace
