/*
 * Places the base page's effect, filter, force and user-effect controls at fixed row positions.
 * The row tables give each group's captions, control names and rows, and RuleOf gives each group's
 * pitch and offsets. EffectRowPos turns a row into a point scaled from 96 ppi by MulDiv.
 * LayoutEffectGroup moves each direct child to that point by its tag, and LayoutEffectPanels first
 * aligns the roll-out and telemetry panels, then lays out each group it was given.
 */
#include "Pages/uEffectLayout.h"

#include "Foundation/Widgets/uUtilsUi.h"

#include <QGroupBox>
#include <QLabel>
#include <QWidget>

#include <cstdint>
#include <cstdlib>

namespace {

// A row's number, not its place in the table, decides its position.
constexpr TEffectRow kGameEffects[] = {
    {"Constant Gain", "sConstantGain", 0},
    {"Ramp Gain", "sRampGain", 1},
    {"Spring Gain", "sSpringGain", 2},
    {"Damper Gain", "sDamperGain", 3},
    {"Inertia Gain", "sInertiaGain", 4},
    {"Friction Gain", "sFrictionGain", 5},
    {"Square Gain", "sSquareGain", 6},
    {"Triangle Gain", "sTriangleGain", 7},
    {"Sine Gain", "sSineGain", 8},
    {"Sawtooth Up", "sSawtoothUpGain", 9},
    {"Sawtooth Down", "sSawtoothDownGain", 10},
};
// Q Factor sits one pitch below Friction Fc: its control's top is 4 * 30 + 32 = 152.
constexpr TEffectRow kLowPassFilter[] = {
    {"Overall Fc", "sOverallFilter", 0}, {"Damper Fc", "sDamperFilter", 1},
    {"Inertia Fc", "sInertiaFilter", 2}, {"Friction Fc", "sFrictionFilter", 3},
    {"Q Factor", "edtQFactor", 4},
};
constexpr TEffectRow kForceSettings[] = {
    {"Stop Force", "sStopForce", 0},
    {"Min Force", "sMinForce", 1},
    {"Max Force", "sMaxForce", 2},
};
// Damper, Friction, Inertia and Spring use rows 0 and 1; the Effect box rows 0 to 3.
constexpr TEffectRow kUserEffect[] = {
    {"Force", "", 0}, {"Gain", "", 1},       {"Offset", "", 0},
    {"Gain", "", 1},  {"Saturation", "", 2}, {"Coefficient", "", 3},
};

// A label's top is row * pitch + labelOffset and a control's top is row * pitch + controlOffset; a
// left is fixed only where it is not -1.
struct RowRule
{
    int left;      // -1: the left stays
    int labelLeft; // -1: the left stays
    int pitch;
    int labelOffset;
    int controlOffset;
};

RowRule RuleOf(TEffectGroup group)
{
    switch (group) {
    case TEffectGroup::GameEffects:
        return {107, 12, 30, 5, 0};
    case TEffectGroup::LowPassFilter:
        return {-1, -1, 30, 36, 32};
    case TEffectGroup::ForceSettings:
        return {-1, -1, 30, 36, 33};
    case TEffectGroup::UserEffect:
        return {-1, -1, 23, 26, 22};
    }
    return {-1, -1, 30, 0, 0};
}

} // namespace

std::span<const TEffectRow> EffectRows(TEffectGroup group)
{
    switch (group) {
    case TEffectGroup::GameEffects:
        return kGameEffects;
    case TEffectGroup::LowPassFilter:
        return kLowPassFilter;
    case TEffectGroup::ForceSettings:
        return kForceSettings;
    case TEffectGroup::UserEffect:
        return kUserEffect;
    }
    return {};
}

// Searches only the groups whose controls have names; the user-effect rows name none, so an empty
// name would otherwise match Force at row 0.
int EffectRowOf(const QString &controlName)
{
    for (TEffectGroup g :
         {TEffectGroup::GameEffects, TEffectGroup::LowPassFilter, TEffectGroup::ForceSettings})
        for (const TEffectRow &r : EffectRows(g))
            if (controlName == QLatin1String(r.control))
                return r.row;
    return -1;
}

// A zero divisor yields -1. The product is taken in 64 bits so two ints cannot overflow before the
// division. For -5 * 3 / 2: the product is -15, q is -7 and r is -1; twice 1 reaches 2 and the
// signs differ, so the result is -8.
int MulDiv(int number, int numerator, int denominator)
{
    if (denominator == 0)
        return -1;
    const std::int64_t product = std::int64_t(number) * numerator;
    const std::int64_t q = product / denominator;
    const std::int64_t r = product % denominator;
    // Half away from zero: compare twice the remainder with the divisor.
    if (2 * std::llabs(r) >= std::llabs(std::int64_t(denominator)))
        return int(q + (((product < 0) != (denominator < 0)) ? -1 : 1));
    return int(q);
}

// The game-effects label of row 2 at 96 ppi: top 2 * 30 + 5 = 65 and left 12, giving (12, 65). A
// filter control's left is -1, which the caller reads as keep.
QPoint EffectRowPos(TEffectGroup group, int row, bool isLabel, int ppi)
{
    const RowRule rule = RuleOf(group);
    const int top = row * rule.pitch + (isLabel ? rule.labelOffset : rule.controlOffset);
    const int left = isLabel ? rule.labelLeft : rule.left;
    // Scaled as whole values: 107 at 120 dpi is 134, not 133.
    return QPoint(left < 0 ? -1 : MulDiv(left, ppi, 96), MulDiv(top, ppi, 96));
}

void LayoutEffectGroup(QWidget *group, TEffectGroup kind, int ppi)
{
    if (group == nullptr)
        return;
    const QList<QWidget *> children = group->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (QWidget *child : children) {
        // An inner user-effect box keeps its top and moves to left 14 (scaled), then its own
        // children are placed by the user-effect rule.
        if (kind == TEffectGroup::UserEffect && qobject_cast<QGroupBox *>(child)) {
            child->move(MulDiv(14, ppi, 96), child->y());
            LayoutEffectGroup(child, kind, ppi);
            continue;
        }
        const QPoint p = EffectRowPos(kind, ControlTag(child), qobject_cast<QLabel *>(child) != nullptr, ppi);
        child->move(p.x() < 0 ? child->x() : p.x(), p.y());
    }
}

void LayoutEffectPanels(const TEffectPanels &panels, int ppi)
{
    if (panels.gameEffectsGroup && panels.gameEffectsPanel) {
        panels.gameEffectsPanel->move(panels.gameEffectsGroup->x(), panels.gameEffectsPanel->y());
        // Uses the roll-out panel's x after its move, so the telemetry panel ends 4 px right of
        // the group's left.
        if (panels.telemetryPanel)
            panels.telemetryPanel->move(panels.gameEffectsPanel->x() + 4, panels.telemetryPanel->y());
    }
    LayoutEffectGroup(panels.gameEffectsPanel, TEffectGroup::GameEffects, ppi);
    LayoutEffectGroup(panels.filterGroup, TEffectGroup::LowPassFilter, ppi);
    LayoutEffectGroup(panels.forceGroup, TEffectGroup::ForceSettings, ppi);
    LayoutEffectGroup(panels.userEffectsGroup, TEffectGroup::UserEffect, ppi);
}
