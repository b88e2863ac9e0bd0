#pragma once

#include <QObject>

// Application-wide fixes of the look the program's own forms already have, extended to windows Qt
// creates by itself (combo drop-downs, popup menus, message boxes, dialogs).

// Gives every window the theme cursor when it is shown, unless the window chose a cursor of its
// own; SetThemeCursor then keeps them all current. Widgets inside a window (headers, spin boxes)
// inherit it; text fields keep their I-beam.
class ThemeCursorFilter : public QObject
{
    Q_OBJECT
public:
    explicit ThemeCursorFilter(QObject *parent = nullptr) : QObject(parent) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

// Installs the theme-cursor filter and the group-box style once (main thread, after the
// application object exists). A later style change must wrap its style in TGroupBoxStyle again.
void InstallSkinFixes();
