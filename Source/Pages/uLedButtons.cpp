/*
 * Helpers for the button-lamp grids and the LED-effect check boxes. Bit helpers read and change
 * one bit of a 32-bit word, and the colour helpers convert between a red-low colour word and
 * QColor. LampButton paints a round lamp filled with its colour word and labelled by its text.
 * CreateButtonGrid builds the lamps row by row, SetLampStates lights them from two button words,
 * and the LED-effect functions pack check boxes into a mask, show a mask on them and show the mask
 * in a tooltip.
 */
#include "Pages/uLedButtons.h"

#include "Foundation/uUtils.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QPainter>
#include <QSignalBlocker>
#include <QToolTip>

namespace {
constexpr int LedHintTimeMs = 3500;
}

// n is taken modulo 32, so a shift never reaches 32 bits; bit 33 reads as bit 1.
bool IsBitSet(std::uint32_t value, std::uint8_t n)
{
    return (value >> (n & 31u)) & 1u;
}

std::uint32_t SetBit(std::uint32_t value, std::uint8_t n)
{
    return value | (1u << (n & 31u));
}

std::uint32_t ClearBit(std::uint32_t value, std::uint8_t n)
{
    return value & ~(1u << (n & 31u));
}

std::uint32_t SetBitTo(std::uint32_t value, std::uint8_t n, bool flag)
{
    return flag ? SetBit(value, n) : ClearBit(value, n);
}

// k counts from the top: k 0 reads bit 31, and k 31 reads bit 0.
bool IsBitSetMsb(std::uint32_t value, std::uint8_t k)
{
    return IsBitSet(value, static_cast<std::uint8_t>(31 - (k & 31u)));
}

// The low byte is red, then green, then blue; the top byte is ignored, so 0x00FF0000 is pure blue.
QColor ColorRefToQColor(std::uint32_t colorRef)
{
    return QColor(colorRef & 0xFF, (colorRef >> 8) & 0xFF, (colorRef >> 16) & 0xFF);
}

std::uint32_t QColorToColorRef(const QColor &color)
{
    const QColor rgb = color.toRgb();
    return static_cast<std::uint32_t>(rgb.red()) | (static_cast<std::uint32_t>(rgb.green()) << 8) |
           (static_cast<std::uint32_t>(rgb.blue()) << 16);
}

LampButton::LampButton(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void LampButton::setLit(bool lit)
{
    if (m_lit == lit)
        return;
    m_lit = lit;
    update();
}

QSize LampButton::sizeHint() const
{
    return {32, 32};
}

void LampButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(palette().color(QPalette::Shadow), 1));
    painter.setBrush(ColorRefToQColor(colorRef()));
    painter.drawEllipse(circle);
    // The number is drawn black on a lit lamp and white on an unlit one.
    painter.setPen(m_lit ? Qt::black : Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

void CreateButtonGrid(QGroupBox *box, TButtonGrid &buttons, int columns, int rows, int size)
{
    // A centred grid of fixed-size lamps replaces absolute placement; Qt scales for DPI itself.
    auto *grid = new QGridLayout(box);
    grid->setSpacing(0);
    grid->setAlignment(Qt::AlignCenter);
    buttons.assign(static_cast<std::size_t>(rows), TButtonRow(static_cast<std::size_t>(columns), nullptr));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            auto *lamp = new LampButton(box);
            // Lamps are numbered row by row: with 8 columns, row 1 column 2 gets tag 10 and shows
            // 11.
            const int number = columns * r + c;
            lamp->setTag(number);
            lamp->setText(QString::number(number + 1));
            lamp->setFixedSize(size, size);
            lamp->setLit(false);
            grid->addWidget(lamp, r, c);
            buttons[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = lamp;
        }
    }
}

void SetLampStates(const TButtonGrid &buttons, std::uint32_t buttonBits, std::uint32_t encButtonBits)
{
    for (const auto &row : buttons) {
        for (LampButton *lamp : row) {
            const int n = lamp->tag();
            // Tags 0 to 31 read the button word and tags from 32 read the encoder word, so tag 40
            // reads its bit 8.
            lamp->setLit(n < 32 ? IsBitSet(buttonBits, static_cast<std::uint8_t>(n))
                                : IsBitSet(encButtonBits, static_cast<std::uint8_t>(n - 32)));
        }
    }
}

std::uint32_t LedEffectsMask(std::span<const LedEffectBox> boxes)
{
    std::uint32_t mask = 0;
    // Each box sets or clears its own bit; if two boxes share a bit, the later box's state wins.
    for (const auto &entry : boxes)
        mask = SetBitTo(mask, entry.bit, entry.box->isChecked());
    return mask;
}

void ShowLedEffects(std::span<const LedEffectBox> boxes, std::uint32_t mask)
{
    for (const auto &entry : boxes) {
        // Blocked so that checking a box here does not emit toggled to the page's handlers.
        const QSignalBlocker block(entry.box);
        entry.box->setChecked(IsBitSet(mask, entry.bit));
    }
}

QString LedEffectsHintText(std::uint32_t mask)
{
    return QStringLiteral("Static LED will use FadeColor. Enabled LED Effects: ") + IntToBin(mask, 16);
}

void ShowLedEffectsHint(QWidget *sender, std::span<const LedEffectBox> boxes)
{
    if (!sender)
        return;
    // The hint sits 10 px left of and 10 px below the sender's contents corner and stays for 3500
    // ms.
    const QPoint corner = sender->mapToGlobal(sender->contentsRect().bottomRight()) + QPoint(-10, 10);
    QToolTip::showText(corner, LedEffectsHintText(LedEffectsMask(boxes)), sender, {}, LedHintTimeMs);
}
