/*
 * Holds the balloon texts for the pedal calibration, low-pass filter and user-effect group boxes
 * as shared string constants with CRLF line breaks. kGroupHints in fMainInternal.h pairs each text
 * with its page, group box, time and offset, and the Direct Drive page reuses the filter and
 * user-effect texts through its host.
 */
#pragma once

#include <QString>

// Balloon texts of the group-box icons (pedal "Calibration", "Low-pass Filter", user "Effect"),
// shown for 5500, 3500 and 3500 ms at offsets (0, 35), (-10, 40) and (-10, 40).
inline const QString HintCalibration =
    QStringLiteral("Either use one of the following ways to calibrate a pedal:\r\n"
                   " ■ Click Calibrate and push the pedal to an extent that you feel comfortable with. Then "
                   "click Finish.\r\n"
                   " ■ Input Min and Max values and click Set.");
inline const QString HintLowPassFilter =
    QStringLiteral("Parameters for Biquad Low-Pass Filter:\r\n"
                   "» Fc = Cutoff frequency. Fc is scaled based on sampling rate (half of the Fs)\r\n"
                   " ■ 0 or Max = Pass through, no filtering applied  \r\n"
                   " ■ 1 to Max - 1 = Low to high cutoff frequencies (Hz)\r\n"
                   "» Fs = The sampling rate (Hz). See Hardware/FFB\r\n"
                   "» Q  = Normalized quality factor. Higher value will increase filtering effect");
inline const QString HintUserEffect =
    QStringLiteral("This creates a fabricated effect used in all user effects");
