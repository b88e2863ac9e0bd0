#pragma once

#include <QPalette>
#include <QString>

// The program's two skins, "Dark" and "Light": the Fusion style with a palette each (tool tips
// included), applied to the whole application at once. Main thread only.
QPalette SkinPalette(const QString &skinName);
// Applies a skin; an unknown name changes nothing.
void ApplySkin(const QString &skinName);
// The skin applied last ("" before the first).
QString ActiveSkin();

// The skin folder is only remembered: both skins are built in.
void SetSkinDirectory(const QString &dir);
QString SkinDirectory();
