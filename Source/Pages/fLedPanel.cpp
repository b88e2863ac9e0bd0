/*
 * Builds the LED settings panel: a checkable group of twelve effect boxes, a colour swatch button,
 * brightness and speed sliders, and Apply and Save buttons. Each effect box is paired with its bit
 * in m_effects, and both the mask read-back and the display of a reported mask go through shared
 * functions that take that pairing. ShowLed fills every control from a device reply with signals
 * blocked, and the getters read the controls back as device-sized values. Fit moves the effect
 * boxes into two columns and sets the spacing.
 */
#include "Pages/fLedPanel.h"

#include "Foundation/uLog.h"
#include "Services/uColorDialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

namespace {

// One effect: its bit in the mask, its object name, its caption, and the TLedPanel member that
// receives the created box.
struct EffectDef
{
    std::uint8_t bit;
    const char *name;
    const char *caption;
    QCheckBox *TLedPanel::*member;
};

// Bits 31 down to 20, one per effect; this table order is also the first grid order of three boxes
// per row.
const EffectDef EffectDefs[TLedPanel::EffectCount] = {
    {31, "chkHalloweenEyesEffect", "Halloween Eyes", &TLedPanel::chkHalloweenEyesEffect},
    {30, "chkFadeEffect", "Fade (RGB)", &TLedPanel::chkFadeEffect},
    {29, "chkColorWipeEffect", "Color Wipe", &TLedPanel::chkColorWipeEffect},
    {28, "chkRainbowEffect", "Rainbow", &TLedPanel::chkRainbowEffect},
    {27, "chkRainbowCycleEffect", "Rainbow Cycle", &TLedPanel::chkRainbowCycleEffect},
    {26, "chkTheaterChaseEffect", "Theater Chase", &TLedPanel::chkTheaterChaseEffect},
    {25, "chkAnimatedRW", "Animated (R/W)", &TLedPanel::chkAnimatedRW},
    {24, "chkAnimatedRing", "Animated (Ring)", &TLedPanel::chkAnimatedRing},
    {23, "chkFadeWhite", "Fade (Custom)", &TLedPanel::chkFadeWhite},
    {22, "chkStrobe", "Strobe", &TLedPanel::chkStrobe},
    {21, "chkStaticLED", "Static Color", &TLedPanel::chkStaticLED},
    {20, "chkSwitchColor", "Switch Color on Press", &TLedPanel::chkSwitchColor},
};

QSlider *makeLevelSlider(QWidget *parent, const char *name)
{
    auto *slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QString::fromLatin1(name));
    // Values of 0..255 fit the uint8_t that LedBrightness and LedSpeed return.
    slider->setRange(0, 255);
    slider->setValue(TLedPanel::DefaultLevel);
    slider->setSingleStep(5);
    slider->setPageStep(1);
    // The position is shown above the slider while it is dragged.
    QObject::connect(slider, &QSlider::sliderMoved, slider, [slider](int value) {
        // The tooltip sits 24 pixels above the top centre of the slider, mapped to screen
        // coordinates.
        const QPoint above = slider->mapToGlobal(QPoint(slider->width() / 2, 0)) - QPoint(0, 24);
        QToolTip::showText(above, QString::number(value), slider);
    });
    return slider;
}

} // namespace

TColorSelector::TColorSelector(QWidget *parent) : QPushButton(parent)
{
    paintSwatch();
    connect(this, &QPushButton::clicked, this, [this] {
        // An exception from the colour dialog is logged here and not passed on into Qt's event
        // loop.
        try {
            pick();
        } catch (const std::exception &e) {
            LogException(QStringLiteral("fadeColorSelector"), e);
        }
    });
}

void TColorSelector::setColorRef(std::uint32_t colorRef)
{
    // Only the low 24 bits are kept, so 0xFF123456 is stored as 0x00123456.
    m_colorRef = colorRef & 0x00FFFFFF;
    paintSwatch();
}

void TColorSelector::pick()
{
    ColorDialog dialog(this);
    dialog.SetColor(ColorRefToQColor(m_colorRef));
    if (!m_customColors.isEmpty())
        dialog.SetCustomColors(m_customColors);
    const bool picked = dialog.Execute();
    if (!m_customColors.isEmpty())
        m_customColors = dialog.CustomColors();
    // If the dialog is cancelled, the colour stays as it was and colorPicked is not emitted.
    if (!picked)
        return;
    setColorRef(QColorToColorRef(dialog.Color()));
    emit colorPicked(m_colorRef);
}

void TColorSelector::paintSwatch()
{
    // A 40×16 swatch of the colour becomes the button icon, and the tooltip shows the colour in
    // upper-case hex, for example "#FFFFFF".
    QPixmap swatch(40, 16);
    swatch.fill(ColorRefToQColor(m_colorRef));
    setIcon(QIcon(swatch));
    setIconSize(swatch.size());
    setToolTip(ColorRefToQColor(m_colorRef).name(QColor::HexRgb).toUpper());
}

TLedPanel::TLedPanel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("LedPanel"));

    // Qt greys the effect boxes while the caption box is unticked; the boxes keep their state and
    // still count in the mask.
    chkEnableLED = new QGroupBox(QStringLiteral("Enable LED Effects"), this);
    chkEnableLED->setObjectName(QStringLiteral("chkEnableLED"));
    chkEnableLED->setCheckable(true);
    chkEnableLED->setChecked(false);
    for (int i = 0; i < EffectCount; ++i) {
        const EffectDef &def = EffectDefs[i];
        auto *box = new QCheckBox(QString::fromLatin1(def.caption), chkEnableLED);
        box->setObjectName(QString::fromLatin1(def.name));
        // The pointer-to-member stores the box in its named field, and m_effects keeps the same
        // box with its bit for the mask functions.
        this->*def.member = box;
        m_effects[static_cast<std::size_t>(i)] = {def.bit, box};
    }
    m_effectGrid = new QGridLayout(chkEnableLED);
    std::array<QCheckBox *, EffectCount> bitOrder{};
    for (int i = 0; i < EffectCount; ++i)
        bitOrder[static_cast<std::size_t>(i)] = m_effects[static_cast<std::size_t>(i)].box;
    // Twelve boxes in three columns make four rows; Rainbow Cycle (index 4) lands in row 1, column
    // 1.
    placeEffects(bitOrder, 3, 6);

    fadeColorSelector = new TColorSelector(this);
    fadeColorSelector->setObjectName(QStringLiteral("fadeColorSelector"));
    fadeColorSelector->setColorRef(0x00FFFFFF);

    EsImage1 = new QToolButton(this);
    EsImage1->setObjectName(QStringLiteral("EsImage1"));
    EsImage1->setAutoRaise(true);
    EsImage1->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    EsImage1->setIconSize(QSize(24, 24));
    connect(EsImage1, &QToolButton::clicked, this, [this] {
        try {
            EsImage1Click();
        } catch (const std::exception &e) {
            LogException(QStringLiteral("EsImage1Click"), e);
        }
    });

    lblBrightness = new QLabel(QStringLiteral("Brightness"), this);
    lblBrightness->setObjectName(QStringLiteral("lblBrightness"));
    sLEDBrightness = makeLevelSlider(this, "sLEDBrightness");
    lblSpeed = new QLabel(QStringLiteral("Speed"), this);
    lblSpeed->setObjectName(QStringLiteral("lblSpeed"));
    sLEDSPeed = makeLevelSlider(this, "sLEDSPeed");

    btnLedApply = new QPushButton(QStringLiteral("Apply"), this);
    btnLedApply->setObjectName(QStringLiteral("btnLedApply"));
    btnLedSave = new QPushButton(QStringLiteral("Save"), this);
    btnLedSave->setObjectName(QStringLiteral("btnLedSave"));

    auto *colorRow = new QHBoxLayout;
    colorRow->addWidget(fadeColorSelector);
    colorRow->addStretch(1);
    colorRow->addWidget(EsImage1);
    auto *levels = new QGridLayout;
    levels->addWidget(lblBrightness, 0, 0);
    levels->addWidget(sLEDBrightness, 0, 1);
    levels->addWidget(lblSpeed, 1, 0);
    levels->addWidget(sLEDSPeed, 1, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnLedApply);
    buttons->addWidget(btnLedSave);

    auto *outer = new QVBoxLayout(this);
    outer->addWidget(chkEnableLED);
    outer->addLayout(colorRow);
    outer->addLayout(levels);
    outer->addLayout(buttons);
    outer->addStretch(1);

    // Apply and Save stay hidden until ShowApplySave(true).
    ShowApplySave(false);
}

void TLedPanel::placeEffects(std::span<QCheckBox *const> order, int columns, int spacing)
{
    // Each box is taken out of the grid first so placing it again does not leave it in two cells.
    for (QCheckBox *box : order)
        m_effectGrid->removeWidget(box);
    m_effectGrid->setSpacing(spacing);
    for (std::size_t i = 0; i < order.size(); ++i)
        m_effectGrid->addWidget(order[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
}

std::uint32_t TLedPanel::LedEffectsMask() const
{
    return ::LedEffectsMask(m_effects);
}

void TLedPanel::ShowLed(bool enableLed, std::uint32_t fadeColor, std::uint8_t brightness, std::uint8_t speed,
                        std::uint32_t effects)
{
    // Each control is filled with its signals blocked, so a device reply emits no toggled or
    // valueChanged; each blocker lasts to the end of the method.
    const QSignalBlocker blockGroup(chkEnableLED);
    chkEnableLED->setChecked(enableLed);
    ShowLedEffects(m_effects, effects);
    fadeColorSelector->setColorRef(fadeColor);
    const QSignalBlocker blockBrightness(sLEDBrightness);
    sLEDBrightness->setValue(brightness);
    const QSignalBlocker blockSpeed(sLEDSPeed);
    sLEDSPeed->setValue(speed);
}

bool TLedPanel::EnableLED() const
{
    return chkEnableLED->isChecked();
}

std::uint32_t TLedPanel::FadeColor() const
{
    return fadeColorSelector->colorRef();
}

std::uint8_t TLedPanel::LedBrightness() const
{
    // The & 0xFF keeps the low byte; the slider range already holds the value within 0..255.
    return static_cast<std::uint8_t>(sLEDBrightness->value() & 0xFF);
}

std::uint8_t TLedPanel::LedSpeed() const
{
    return static_cast<std::uint8_t>(sLEDSPeed->value() & 0xFF);
}

void TLedPanel::ShowApplySave(bool visible)
{
    btnLedApply->setVisible(visible);
    btnLedSave->setVisible(visible);
}

void TLedPanel::Fit(int, int, int Padding)
{
    // Rows top to bottom; the first of each pair is the left-hand column.
    const std::array<QCheckBox *, EffectCount> order = {
        chkColorWipeEffect,     chkRainbowCycleEffect, chkTheaterChaseEffect, chkRainbowEffect, chkFadeEffect,
        chkHalloweenEyesEffect, chkAnimatedRW,         chkAnimatedRing,       chkFadeWhite,     chkStrobe,
        chkStaticLED,           chkSwitchColor,
    };
    // Two columns give six rows for the twelve boxes, and Padding also becomes the grid spacing.
    placeEffects(order, 2, Padding);
    // The outer layout is the vertical layout set up in the constructor; if the panel has any
    // other layout, only the grid changes.
    if (auto *outer = qobject_cast<QVBoxLayout *>(layout()))
        outer->setSpacing(Padding);
}

void TLedPanel::EsImage1Click()
{
    ShowLedEffectsHint(EsImage1, m_effects);
}
