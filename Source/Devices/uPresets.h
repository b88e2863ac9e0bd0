#pragma once

#include "Devices/uNumberedFolders.h"
#include "Devices/uShaping.h"
#include "Foundation/uAtomicFile.h"
#include "Foundation/uSettingKeys.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

class TDeviceSelector;

// The user presets of the response-curve charts: one folder per preset under
// AppDir + "presets/<id>/<n>/<id>.json", numbered from 0 without gaps, and their names in a
// settings section ("Total", "Name0".."Name<Total-1>"). A chart's preset selector holds the six
// built-in items, then the user presets in stored order (item 6 + n is preset n).
//
// GUI thread. Every change writes both the selector and the section, so they agree until the next
// start. The selectors are models (TDeviceSelector) so that none of this needs a widget.

// Asks the user for a name (ShowInputBox on the pages): true with `value` replaced when confirmed.
using TAskName = std::function<bool(const QString &title, const QString &prompt, QString &value)>;

// Sections never list more presets than this, whatever "Total" says.
inline constexpr int MaxUserPresets = Keys::NameList::MaxEntries;

// AppDir + "presets/<id>/"; the folder and file of user preset n.
QString PresetBase(const QString &id);
QString PresetFolder(const QString &id, int n);
QString PresetFile(const QString &id, int n);
// "<id>.json": the file in each of the id's preset folders.
QString PresetFileName(const QString &id);

// Every chart's preset store (handbrake, pedal-rx, pedal-ry, pedal-rz, pedal-z), and where they
// write whole files.
QList<TNumberedFolders> AllPresetFolders();
QList<TWritePlace> PresetWritePlaces();

// The curve of the selector's item: a built-in shape, nothing for "Select Preset", or the user
// preset's file. Empty (the chart keeps its points) when a user preset cannot be read; the
// selector then goes back to "Select Preset", so that a later Save cannot overwrite the file with
// the curve still shown.
std::optional<TCurvePoints> FillShapingChart(TDeviceSelector &selector, const QString &id,
                                             int yMax = ShapingYMax, int n = ShapingPoints);
// A user preset's curve; empty with the reason logged to the log window.
std::optional<TCurvePoints> LoadPresetCurve(const QString &id, int n);

// Writes the curve as user preset n. A curve of other than 21 points is refused with "Invalid
// number of chart points". False when refused or the folder or file could not be written.
bool SaveChartPreset(const TCurvePoints &points, int n, const QString &id);
// Asks for a name and appends a user preset holding the curve (the selection stays): its folder
// first, built under another name and put in place once its file is written, then its name. Never
// into a folder that holds something: folders from Total up that do are listed first, under default
// names. Nothing (the reason in the log window) when no number is free or the settings are not kept
// in this run.
bool AddPreset(const TCurvePoints &points, TDeviceSelector &selector, const QString &section,
               const QString &id, const TAskName &askName);
// Asks for a new name of the selected user preset; nothing for the built-in items, nor in a run
// whose settings are not kept.
bool RenamePreset(TDeviceSelector &selector, const QString &section, const TAskName &askName);
// Deletes the selected user preset and its folder, renumbers the rest and selects item 0; nothing
// for the built-in items. A kill at any step leaves every name on its own curve (TNumberedFolders).
// When the folder cannot be deleted nothing is renumbered or renamed, and the log window says why.
bool DeletePreset(TDeviceSelector &selector, const QString &section, const QString &id);
// The six built-in items, then the section's names.
void LoadPresetNames(TDeviceSelector &selector, const QString &section);
