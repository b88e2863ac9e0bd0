#pragma once

#include "Foundation/Widgets/uUtilsUi.h"

#include <QWidget>

#include <utility>

// The base of the program's own windows: each shows the active theme's cursor, also after a theme
// change (controls that set their own cursor keep it). Use TForm for a plain window and
// TFormBase<QMainWindow> / TFormBase<QDialog> for the others.
template <class Base = QWidget> class TFormBase : public Base
{
public:
    template <class... Args> explicit TFormBase(Args &&...args) : Base(std::forward<Args>(args)...)
    {
        ApplyThemeCursor(this);
    }
};

using TForm = TFormBase<QWidget>;
