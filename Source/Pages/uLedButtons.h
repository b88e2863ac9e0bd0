#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

#include <cstdint>
#include <span>
#include <vector>

class QCheckBox;
class QGroupBox;
class QWidget;

// Bit operations on a 32-bit value. The bit number is taken modulo 32 (n and 31), so callers
// that count buttons past 31 must pick the right word themselves.
bool IsBitSet(std::uint32_t value, std::uint8_t n);
std::uint32_t SetBit(std::uint32_t value, std::uint8_t n);
std::uint32_t ClearBit(std::uint32_t value, std::uint8_t n);
std::uint32_t SetBitTo(std::uint32_t value, std::uint8_t n, bool flag);
// Bit k counted from the most significant end: bit 31 - k.
bool IsBitSetMsb(std::uint32_t value, std::uint8_t k);

// Colours in device records are 0x00BBGGRR (255 is red). These two are the only place where
// such a value meets a QColor.
QColor ColorRefToQColor(std::uint32_t colorRef);
std::uint32_t QColorToColorRef(const QColor &color);

inline constexpr std::uint32_t ColorRefLime = 0x00FF00; // 65280
inline constexpr std::uint32_t ColorRefRed = 0x0000FF;  // 255

// A round lamp with its number in the middle: lime when lit, red otherwise.
class LampButton : public QAbstractButton
{
public:
    explicit LampButton(QWidget *parent = nullptr);

    void setLit(bool lit);
    bool isLit() const { return m_lit; }
    // The lamp's fill colour as 0x00BBGGRR.
    std::uint32_t colorRef() const { return m_lit ? ColorRefLime : ColorRefRed; }
    // Button number counted from 0 (the design's Tag).
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_lit = false;
    int m_tag = 0;
};

using TButtonRow = std::vector<LampButton *>;
using TButtonGrid = std::vector<TButtonRow>;

// Fills box with rows x columns lamps of size x size logical pixels, centred; the lamp in row r,
// column c has the caption r * columns + c + 1 and the tag r * columns + c. buttons receives them.
void CreateButtonGrid(QGroupBox *box, TButtonGrid &buttons, int columns, int rows, int size);
// Lights lamp n (its tag) from bit n of buttons for n below 32, from bit n - 32 of encButtons above.
void SetLampStates(const TButtonGrid &buttons, std::uint32_t buttonBits, std::uint32_t encButtonBits);

// One LED effect check box and the bit of LEDEffects it stands for.
struct LedEffectBox
{
    std::uint8_t bit;
    QCheckBox *box;
};

// The effect bits of the ticked boxes (hidden boxes count like visible ones).
std::uint32_t LedEffectsMask(std::span<const LedEffectBox> boxes);
// Ticks each box from its bit of mask without raising a change signal (a loaded value is no edit).
void ShowLedEffects(std::span<const LedEffectBox> boxes, std::uint32_t mask);

// "Static LED will use FadeColor. Enabled LED Effects: " + bits 31..16 of mask as binary digits.
QString LedEffectsHintText(std::uint32_t mask);
// Shows the hint for 3500 ms at the bottom-right of sender's content, 10 px left and 10 px down.
void ShowLedEffectsHint(QWidget *sender, std::span<const LedEffectBox> boxes);
