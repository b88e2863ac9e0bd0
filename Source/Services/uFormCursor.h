#pragma once

#include "Foundation/Widgets/uUtilsUi.h"

#include <QWidget>

#include <type_traits>
#include <utility>

// The base of the program's own windows: each shows the active theme's cursor, also after a theme
// change (controls that set their own cursor keep it). Use TForm for a plain window and
// TFormBase<QMainWindow> / TFormBase<QDialog> for the others.
template <class Base = QWidget> class TFormBase : public Base
{
public:
    // Constrained, so it never poses as a copy or move constructor (Qt's meta types test for one).
    template <class... Args>
    requires std::is_constructible_v<Base, Args...>
    explicit TFormBase(Args &&...args) : Base(std::forward<Args>(args)...) { ApplyThemeCursor(this); }
};

using TForm = TFormBase<QWidget>;
