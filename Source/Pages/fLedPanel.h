#pragma once

#include "Pages/uLedButtons.h"

#include <QColor>
#include <QList>
#include <QPushButton>
#include <QWidget>

#include <array>
#include <cstdint>
#include <span>

class QCheckBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QSlider;
class QToolButton;
class QVBoxLayout;

// Swatch button that opens a colour dialog. It holds the colour as the device does (0x00BBGGRR);
// only this widget converts to and from QColor.
class TColorSelector : public QPushButton
{
    Q_OBJECT
public:
    explicit TColorSelector(QWidget *parent = nullptr);

    std::uint32_t colorRef() const { return m_colorRef; }
    // Sets the colour without emitting colorPicked.
    void setColorRef(std::uint32_t colorRef);
    // The dialog's custom colours (the shifter page takes them from its settings).
    void setCustomColors(const QList<QColor> &colors) { m_customColors = colors; }
    QList<QColor> customColors() const { return m_customColors; }

signals:
    // Only after the user picked a colour in the dialog.
    void colorPicked(std::uint32_t colorRef);

private:
    void pick();
    void paintSwatch();

    std::uint32_t m_colorRef = 0x00FFFFFF;
    QList<QColor> m_customColors;
};

// The LED settings shared by the button box, the steering wheel and the shifter: the caption
// check box EnableLED, twelve effect check boxes (bits 31..20 of LEDEffects), the fade colour,
// brightness and speed. Apply and Save are hidden unless the owning page shows them.
class TLedPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int EffectCount = 12;
    static constexpr int DefaultLevel = 128;

    explicit TLedPanel(QWidget *parent = nullptr);

    QGroupBox *chkEnableLED = nullptr;
    QCheckBox *chkHalloweenEyesEffect = nullptr;
    QCheckBox *chkFadeEffect = nullptr;
    QCheckBox *chkColorWipeEffect = nullptr;
    QCheckBox *chkRainbowEffect = nullptr;
    QCheckBox *chkRainbowCycleEffect = nullptr;
    QCheckBox *chkTheaterChaseEffect = nullptr;
    QCheckBox *chkAnimatedRW = nullptr;
    QCheckBox *chkAnimatedRing = nullptr;
    QCheckBox *chkFadeWhite = nullptr;
    QCheckBox *chkStrobe = nullptr;
    QCheckBox *chkStaticLED = nullptr;
    QCheckBox *chkSwitchColor = nullptr;
    TColorSelector *fadeColorSelector = nullptr;
    QLabel *lblBrightness = nullptr;
    QLabel *lblSpeed = nullptr;
    QSlider *sLEDBrightness = nullptr;
    QSlider *sLEDSPeed = nullptr;
    QToolButton *EsImage1 = nullptr;
    QPushButton *btnLedApply = nullptr;
    QPushButton *btnLedSave = nullptr;

    // The effect boxes and their bits, 31 down to 20.
    std::span<const LedEffectBox> EffectBoxes() const { return m_effects; }
    std::uint32_t LedEffectsMask() const;

    // Loads the LED block of a record (EnableLED, FadeColor, LedBrightness, LedSpeed, LEDEffects)
    // into the controls without raising a change signal.
    template <typename Rec> void ShowLedBlock(const Rec &rec)
    {
        ShowLed(rec.EnableLED, rec.FadeColor, rec.LedBrightness, rec.LedSpeed, rec.LEDEffects);
    }
    // Writes the controls into the LED block of a record.
    template <typename Rec> void ReadLedBlock(Rec &rec) const
    {
        rec.EnableLED = EnableLED();
        rec.FadeColor = FadeColor();
        rec.LedBrightness = LedBrightness();
        rec.LedSpeed = LedSpeed();
        rec.LEDEffects = LedEffectsMask();
    }

    void ShowLed(bool enableLed, std::uint32_t fadeColor, std::uint8_t brightness, std::uint8_t speed,
                 std::uint32_t effects);
    bool EnableLED() const;
    std::uint32_t FadeColor() const;
    std::uint8_t LedBrightness() const;
    std::uint8_t LedSpeed() const;

    void ShowApplySave(bool visible);
    // Two columns of effect boxes with Padding between rows and columns; Height and Width are
    // not used (kept for the callers' signature).
    void Fit(int Height, int Width, int Padding);

    void EsImage1Click();

private:
    void placeEffects(std::span<QCheckBox *const> order, int columns, int spacing);

    std::array<LedEffectBox, EffectCount> m_effects{};
    QGridLayout *m_effectGrid = nullptr;
};
