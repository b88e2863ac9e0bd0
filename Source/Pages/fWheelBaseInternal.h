#pragma once

// What the Base page's files share, not installed and included by them only: the slider ranges both
// base pages' controls and the Base page's own sliders use.

constexpr int kAngleMin = 180;
constexpr int kAngleDefault = 900;
constexpr int kForceMax = 10000;
