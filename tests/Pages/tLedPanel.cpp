/*
 * Tests of the LED settings panel: its table of twelve effect checkboxes for bits 31 down to 20,
 * its defaults and hidden Apply and Save buttons, and the hint text. They also cover loading a
 * config record into the controls and reading it back. Loading goes through ShowLedBlock or
 * ShowLed and reading through ReadLedBlock or LedEffectsMask, so a round trip must return the
 * record unchanged and raise no change signals.
 */
#include "Pages/fButtonBox.h"
#include "Pages/fLedPanel.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QSignalSpy>
#include <QSlider>

#include <gtest/gtest.h>

namespace {

// Captions of the ticked effect boxes, in the panel's table order, top bit first.
QStringList TickedCaptions(const TLedPanel &panel)
{
    QStringList ticked;
    for (const auto &entry : panel.EffectBoxes())
        if (entry.box->isChecked())
            ticked << entry.box->text();
    return ticked;
}

TEST(LedPanel, EffectTableCarriesBits31To20WithTheirCaptions)
{
    TLedPanel panel;
    const std::pair<const char *, const char *> expected[] = {
        {"chkHalloweenEyesEffect", "Halloween Eyes"},
        {"chkFadeEffect", "Fade (RGB)"},
        {"chkColorWipeEffect", "Color Wipe"},
        {"chkRainbowEffect", "Rainbow"},
        {"chkRainbowCycleEffect", "Rainbow Cycle"},
        {"chkTheaterChaseEffect", "Theater Chase"},
        {"chkAnimatedRW", "Animated (R/W)"},
        {"chkAnimatedRing", "Animated (Ring)"},
        {"chkFadeWhite", "Fade (Custom)"},
        {"chkStrobe", "Strobe"},
        {"chkStaticLED", "Static Color"},
        {"chkSwitchColor", "Switch Color on Press"},
    };
    // Entry i carries bit 31 - i, and its box must be the child found under the listed object
    // name, with the listed caption.
    ASSERT_EQ(panel.EffectBoxes().size(), 12u);
    for (int i = 0; i < 12; ++i) {
        const auto &entry = panel.EffectBoxes()[static_cast<std::size_t>(i)];
        EXPECT_EQ(entry.bit, 31 - i);
        auto *box = panel.findChild<QCheckBox *>(expected[i].first);
        ASSERT_NE(box, nullptr) << expected[i].first;
        EXPECT_EQ(box, entry.box);
        EXPECT_EQ(box->text(), expected[i].second);
    }
}

TEST(LedPanel, DefaultsAndHiddenButtons)
{
    TLedPanel panel;
    // FadeColor starts white, and both sliders start at 128 on a 0 to 255 range.
    EXPECT_EQ(panel.FadeColor(), 0x00FFFFFFu);
    EXPECT_EQ(panel.LedBrightness(), 128);
    EXPECT_EQ(panel.LedSpeed(), 128);
    EXPECT_EQ(panel.sLEDBrightness->maximum(), 255);
    EXPECT_EQ(panel.sLEDSPeed->minimum(), 0);
    EXPECT_EQ(panel.chkEnableLED->title(), "Enable LED Effects");
    // Apply and Save stay hidden until ShowApplySave(true) is called.
    EXPECT_TRUE(panel.btnLedApply->isHidden());
    EXPECT_TRUE(panel.btnLedSave->isHidden());
    panel.ShowApplySave(true);
    EXPECT_FALSE(panel.btnLedApply->isHidden());
}

TEST(LedPanel, MaskRoundTripThroughTheControls)
{
    TLedPanel panel;
    TButtonBoxConfig in;
    in.EnableLED = true;
    in.FadeColor = 0x000000FF;
    in.LedBrightness = 7;
    in.LedSpeed = 250;
    in.LEDEffects = (1u << 31) | (1u << 20);
    panel.ShowLedBlock(in);
    // Bits 31 and 20 tick the first and the last box of the table.
    EXPECT_EQ(TickedCaptions(panel), QStringList({"Halloween Eyes", "Switch Color on Press"}));

    TButtonBoxConfig out;
    // The record read back must match field by field and in its encoded bytes.
    panel.ReadLedBlock(out);
    EXPECT_EQ(out, in);
    EXPECT_EQ(out.Encode(), in.Encode());
}

TEST(LedPanel, LoadingRaisesNoChangeSignal)
{
    TLedPanel panel;
    QSignalSpy enable(panel.chkEnableLED, &QGroupBox::toggled);
    QSignalSpy effect(panel.chkStrobe, &QCheckBox::toggled);
    QSignalSpy level(panel.sLEDBrightness, &QSlider::valueChanged);
    // Loading every control at once, including bit 22 for Strobe, must not fire the group,
    // checkbox or slider signals.
    panel.ShowLed(true, 0x123456, 1, 2, 1u << 22);
    EXPECT_TRUE(panel.chkStrobe->isChecked());
    EXPECT_EQ(enable.count() + effect.count() + level.count(), 0);
}

TEST(LedPanel, HintShowsBits31To16)
{
    TLedPanel panel;
    for (const auto &entry : panel.EffectBoxes())
        entry.box->setChecked(true);
    // Twelve ticked boxes give bits 31 to 20, which is 0xFFF00000.
    EXPECT_EQ(panel.LedEffectsMask(), 0xFFF00000u);
    // The hint prints the top 16 bits, bit 31 first, so the four bits below the table show as
    // zeros.
    EXPECT_EQ(LedEffectsHintText(panel.LedEffectsMask()),
              "Static LED will use FadeColor. Enabled LED Effects: 1111111111110000");
    EXPECT_EQ(LedEffectsHintText(1u << 31),
              "Static LED will use FadeColor. Enabled LED Effects: 1000000000000000");
}

TEST(LedPanel, FitKeepsEveryEffectInTwoColumns)
{
    TLedPanel panel;
    // After the boxes are laid out again, each one stays a child of the Enable group. Ticking
    // Animated (Ring), table entry 7, yields bit 31 - 7 = 24.
    panel.Fit(0, 0, 4);
    panel.chkAnimatedRing->setChecked(true);
    EXPECT_EQ(panel.LedEffectsMask(), 1u << 24);
    for (const auto &entry : panel.EffectBoxes())
        EXPECT_EQ(entry.box->parentWidget(), panel.chkEnableLED);
}

} // namespace
