#pragma once

#include <QPoint>
#include <QString>

#include <span>

class QWidget;

// The row layout of the base page's effect, filter, force and user-effect groups. Each laid-out
// control's "Tag" property is its row; its place follows from the row and whether it is a label.
enum class TEffectGroup { GameEffects, LowPassFilter, ForceSettings, UserEffect };

struct TEffectRow
{
    const char *label;   // the label's caption
    const char *control; // the control's objectName ("" where the group gives none)
    int row;
};

// The rows of each group. Sawtooth Up is sSawtoothUpGain and Sawtooth Down sSawtoothDownGain, so
// the slider a user moves changes the gain its label names.
std::span<const TEffectRow> EffectRows(TEffectGroup group);
// The row of a control by its objectName, or -1.
int EffectRowOf(const QString &controlName);

// Multiplies, then divides, rounding half away from zero (the platform's MulDiv).
int MulDiv(int number, int numerator, int denominator);

// The top-left of a row's label or control at the given pixels per inch. Qt already scales for the
// screen, so the program passes 96; the scaling stays for the check values at other resolutions.
QPoint EffectRowPos(TEffectGroup group, int row, bool isLabel, int ppi = 96);

// Places every direct child of group by its Tag. User-effect inner boxes go to left 14 and their
// children are placed by row; labels are QLabel.
void LayoutEffectGroup(QWidget *group, TEffectGroup kind, int ppi = 96);

// The base page's groups, laid out once at show: the roll-out panel takes the game-effects group's
// left and the telemetry panel that + 4; then each group by its rows. Missing groups are skipped.
struct TEffectPanels
{
    QWidget *gameEffectsGroup = nullptr;
    QWidget *gameEffectsPanel = nullptr; // the roll-out panel
    QWidget *telemetryPanel = nullptr;
    QWidget *filterGroup = nullptr;
    QWidget *forceGroup = nullptr;
    QWidget *userEffectsGroup = nullptr; // holds the inner Damper, Friction, Inertia, Spring, Effect boxes
};
void LayoutEffectPanels(const TEffectPanels &panels, int ppi = 96);
