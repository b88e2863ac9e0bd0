#pragma once

// The visual half of the shared utilities: cursor slots and the theme cursor, control hint
// texts and child iteration. Main thread only.

#include <QCursor>
#include <QString>

#include <functional>

class QWidget;

// Cursor slots: the main window loads "HELLYEAH" into slot 1 (dark theme) and "METAL" into
// slot 2 (light theme). An empty slot is the arrow.
void SetCursorSlot(int slot, const QCursor &cursor);
QCursor CursorSlot(int slot);

// The slot the active theme shows (1 dark, 2 light); changing it updates every window that
// shows the theme cursor.
void SetThemeCursor(int slot);
int ThemeCursor();
QCursor ThemeCursorShape();
// Makes a window show the theme cursor now and after every theme change (its own children
// that set another cursor keep theirs).
void ApplyThemeCursor(QWidget *window);

// One of the program's cursors (resource "HELLYEAH" or "METAL"). A cursor that cannot be loaded
// is logged and replaced by the arrow, so start-up goes on.
QCursor LoadAnimatedCursor(const QString &name);

// A control's tag is its dynamic property "Tag" (int, 0 when unset).
int ControlTag(const QWidget *control);
// The hint of a range selector (a widget with the properties "Position1" and "Position2") or of a
// track bar (a QAbstractSlider); empty for other controls.
QString GetControlHintText(const QWidget *control);
// Sets a range selector's tool tip to its hint text.
void UpdateRangeSelectorHint(QWidget *control);

// Calls fn for every direct child widget, from the last child to the first.
void ForEachChildControl(QWidget *parent, const std::function<void(QWidget *)> &fn);

// Calls fn for every widget in the tree below control, depth first, each before its children
// (control itself excluded).
void ForEachControl(QWidget *control, const std::function<void(QWidget *)> &fn);
// Moves a window so that its frame is centred on `over`'s frame, or on its screen's available
// area when `over` is null.
void CenterWindow(QWidget *window, const QWidget *over = nullptr);
// True for a window ApplyThemeCursor has been applied to.
bool ShowsThemeCursor(const QWidget *window);
