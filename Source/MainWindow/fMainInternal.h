#pragma once

// What the files of the main window share; included only by them.

#include "Foundation/uLog.h"
#include "MainWindow/fMainHintTexts.h"

#include <QString>

#include <exception>

namespace MainFormShared {

// The group boxes of the main window's pages whose caption icon shows a balloon (the Direct Drive
// page asks for its own through its host).
struct GroupHintDef
{
    const char *page;
    const char *group;
    const QString *text;
    int delayMs;
    int xOffset;
    int yOffset;
};
inline const GroupHintDef kGroupHints[] = {
    {"TabPedal", "gPedalCalibration", &HintCalibration, 5500, 0, 35},
    {"TabBase", "gFilter", &HintLowPassFilter, 3500, -10, 40},
    {"TabBase", "GroupUserEffect", &HintUserEffect, 3500, -10, 40},
};
// A group box's row in kGroupHints.
inline constexpr const char *kGroupHintProperty = "groupHint";

template <typename F> void guarded(const char *where, F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        LogException(QString::fromLatin1(where), e);
    }
}

} // namespace MainFormShared
