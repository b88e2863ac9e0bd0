#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <vector>

// Where the program's windows go on a screen, as plain geometry on frame rectangles (title bar and
// border included) and a screen's available area, so every rule can be checked for any screen.
namespace WindowPlacement {

// The docked log window sits this far right of the main window.
constexpr int DockGap = 5;

// First activation: the main window's left edge that centres the main window and the log window
// together on the area (the gap is not counted, rounded toward zero). May lie left of the area when
// the two are wider than it; KeepPairOnArea then keeps them on it.
int CentredPairLeft(const QRect &area, int mainWidth, int logWidth);

// The log window's width beside a main window frame of mainFrameWidth on an area areaWidth wide:
// preferred where both fit side by side, else what is left beside the main window (frameExtra: the
// log frame's border), down to least. Only below least does the log window cover the main one.
int DockedLogWidth(int areaWidth, int mainFrameWidth, int frameExtra, int preferred, int least);

// The main window frame's top-left that keeps it, and its docked log window beside it (logFrame
// empty: none shown), inside the area, moved as little as possible. When the two are wider than the
// area the main window goes to the area's left edge; taller: to its top.
QPoint KeepPairOnArea(const QRect &mainFrame, const QSize &logFrame, const QRect &area);

// The docked log window's top-left: mainFrame's top-left + relPos (its right side, top aligned)
// when the window lies inside the area there; else at the main window's left side when it fits
// there; else pushed inside the area (over the main window when the area is too narrow for both).
QPoint DockedLogPos(const QRect &mainFrame, const QPoint &relPos, const QSize &logFrame, const QRect &area);

// Toast places, for frames given newest first: the newest at the area's bottom right corner, each
// older one directly above the next newer one; a toast that would reach above the area starts a new
// column left of the previous one, again from the bottom.
std::vector<QPoint> ToastPositions(const std::vector<QSize> &framesNewestFirst, const QRect &area);

} // namespace WindowPlacement
