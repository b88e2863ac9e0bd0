#pragma once

#include <QString>

#include <algorithm>
#include <type_traits>

// Every key of the settings file, declared once with its section and default, so callers never
// repeat a section string or a default. Integer keys that are clamped carry their inclusive range:
// TBrimConfig::Read(key) clamps to it.
//
// Everything here is constexpr, so globals may take their defaults from these keys without any
// static-initialisation order problem.
template <class T> struct SettingKey
{
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, QString>);
    // String defaults are UTF-8 literals.
    using DefaultType = std::conditional_t<std::is_same_v<T, QString>, const char *, T>;

    const char *section;
    const char *key;
    DefaultType defaultValue;
    // Inclusive clamp range of integer keys; min > max means "no range".
    int minValue = 1;
    int maxValue = 0;

    constexpr bool HasRange() const { return minValue <= maxValue; }
    constexpr int Clamp(int value) const
    {
        return HasRange() ? std::clamp(value, minValue, maxValue) : value;
    }
    T Default() const
    {
        if constexpr (std::is_same_v<T, QString>)
            return QString::fromUtf8(defaultValue);
        else
            return defaultValue;
    }
};

namespace Keys {

namespace Base {
inline constexpr SettingKey<int> WheelAngleStep{"Base", "WheelAngleStep", 90}; // degrees per wheel-angle step
inline constexpr SettingKey<int> WheelMaxAngle{"Base", "WheelMaxAngle", 1080};
inline constexpr SettingKey<bool> Legacy{"Base", "Legacy", false}; // stored by the preferences dialog only
inline constexpr SettingKey<QString> CenterizeHotkey{"Base", "CenterizeHotkey", ""};
// 2: wheel-base replies carry one leading byte.
inline constexpr SettingKey<int> IntfNum{"Base", "IntfNum", 1};
} // namespace Base

namespace General {
// Written by hand as "false" this reads as the default (true): Booleans are read as integers.
inline constexpr SettingKey<bool> Check4Updates{"General", "Check4Updates", true};
inline constexpr SettingKey<bool> AutoHideDevPanel{"General", "AutoHideDevPanel", true};
inline constexpr SettingKey<bool> AnimatedWheel{"General", "AnimatedWheel", false};
// Live charts keep a sliding trace of 21 points.
inline constexpr SettingKey<bool> EnableGraphAnimationEffect{"General", "EnableGraphAnimationEffect", true};
} // namespace General

namespace Window {
inline constexpr SettingKey<bool> RestoreLastWindowStates{"Window", "RestoreLastWindowStates", true};
} // namespace Window

namespace WindowState {
inline constexpr SettingKey<bool> LogWindow{"WindowState", "LogWindow", true};
inline constexpr SettingKey<bool> DebugWindow{"WindowState", "DebugWindow", false};
inline constexpr SettingKey<bool> ScriptingWindow{"WindowState", "ScriptingWindow", false};
} // namespace WindowState

namespace Packets {
inline constexpr SettingKey<bool> JSON{"Packets", "JSON", true};
inline constexpr SettingKey<bool> CaptureRecvPkts{"Packets", "CaptureRecvPkts", false};
inline constexpr SettingKey<bool> CaptureRawRecvPkts{"Packets", "CaptureRawRecvPkts", false};
inline constexpr SettingKey<bool> CaptureRawSendPkts{"Packets", "CaptureRawSendPkts", false};
inline constexpr SettingKey<bool> LogDbgPkts{"Packets", "LogDbgPkts", false};
inline constexpr SettingKey<int> QueueDelayMs{"Packets", "QueueDelayMs", 200, 50, 2000};
inline constexpr SettingKey<int> GraphSamplingRate{"Packets", "GraphSamplingRate", 40, 10, 100};
inline constexpr SettingKey<bool> RateLimitEnabled{"Packets", "RateLimitEnabled", false};
// Reports let through per key and 1000 ms window.
inline constexpr SettingKey<int> Limit{"Packets", "Limit", 450};
} // namespace Packets

namespace Plugins {
inline constexpr SettingKey<bool> Enabled{"Plugins", "Enabled", true};
// Base address of the plug-in store, ending with "/". Empty: nothing is listed until the user
// sets an address.
inline constexpr SettingKey<QString> Store{"Plugins", "Store", ""};
inline constexpr SettingKey<int> UDPPort{"Plugins", "UDPPort", 0}; // 0 = no UDP server
inline constexpr SettingKey<QString> LastScript{"Plugins", "LastScript", "FileNotFound"};
inline constexpr SettingKey<bool> CaptureUDPPkts{"Plugins", "CaptureUDPPkts", false};
} // namespace Plugins

namespace Updater {
// The update information file; only an https address is used (else the default, logged). Read at
// start. The default host is a placeholder: a packager points it at the real one.
inline constexpr SettingKey<QString> InfoFileURL{"Updater", "InfoFileURL",
                                                 "https://updates.zav-ui.example/version.txt"};
} // namespace Updater

// Read into Config for compatibility with existing files, but ignored on Linux: the program links
// the system's libpython3.11 through pybind11 and loads no interpreter by file name.
namespace Python {
inline constexpr SettingKey<QString> Version{"Python", "Version", "3.8"};
inline constexpr SettingKey<QString> DLLFileName{"Python", "DLLFileName", "python38.dll"};
} // namespace Python

namespace Themes {
inline constexpr SettingKey<int> Active{"Themes", "Active", 0}; // 1 light, any other value dark
} // namespace Themes

namespace Telemetry {
inline constexpr SettingKey<bool> Enabled{"Telemetry", "Enabled", false};
inline constexpr SettingKey<int> LastPlayedGameID{"Telemetry", "LastPlayedGameID", 0};
} // namespace Telemetry

namespace Shifter {
inline constexpr SettingKey<int> Version{"Shifter", "Version", 2};
inline constexpr SettingKey<QString> CustomColors{"Shifter", "CustomColors", ""};
} // namespace Shifter

namespace Adapter {
// Pin functions offered: GROUP:ITEM or a bare item, comma-separated.
inline constexpr SettingKey<QString> PinValues{
    "Adapter", "PinValues",
    "GPIO:IN_PULLUP,GPIO:IN_PULLDOWN,GPIO:IN_NOPULL,GPIO:OUT_PULLUP,GPIO:OUT_PULLDOWN,GPIO:OUT_NOPULL,"
    "GPIO:EXTI,ENCODER:ENCODER_A,ENCODER:ENCODER_B,USART:USART1_TX,USART:USART1_RX,USART:USART1_CK,"
    "USART:USART2_TX,USART:USART2_RX,USART:USART2_CK,I2C:I2C1_SDA,I2C:I2C1_CLK,I2C:I2C1_SCL,I2C:I2C2_SDA,"
    "I2C:I2C2_CLK,I2C:I2C2_SCL,I2C:I2C3_SDA,I2C:I2C3_CLK,I2C:I2C3_SCL,SPI:SPI1_NSS,SPI:SPI1_CLK,"
    "SPI:SPI1_MISO,SPI:SPI1_MOSI,ADC_IN"};
inline constexpr const char *Section = "Adapter";
// Functions allowed on pin n (1..48) live under "Pin<n>Values"; their defaults are built in per pin.
inline QString PinKey(int pin)
{
    return QStringLiteral("Pin%1Values").arg(pin);
}
} // namespace Adapter

namespace Debug {
inline constexpr SettingKey<bool> LogToFile{"Debug", "LogToFile", false};
inline constexpr SettingKey<bool> EnableDirectDriveTab{"Debug", "EnableDirectDriveTab", false};
inline constexpr SettingKey<bool> TestShifter{"Debug", "TestShifter", false};
} // namespace Debug

namespace Special {
// false: the process ends at once at exit.
inline constexpr SettingKey<bool> Debug{"Special", "Debug", false};
} // namespace Special

namespace Experimental {
inline constexpr SettingKey<bool> EnableTelemetry{"Experimental", "EnableTelemetry", false};
inline constexpr SettingKey<bool> EnablePIDConfig{"Experimental", "EnablePIDConfig", false};
inline constexpr SettingKey<bool> EnableTestSharedMem{"Experimental", "EnableTestSharedMem", false};
inline constexpr SettingKey<bool> EnableSendingRawTelemetryData{"Experimental",
                                                                "EnableSendingRawTelemetryData", false};
} // namespace Experimental

// The device-profile sections (the other base and the direct-drive base): Name0..Name3 and
// ActiveProfile (clamped by its user to the list).
namespace Profiles {
inline constexpr const char *Section = "Profiles";
inline constexpr const char *DDSection = "DDProfiles";
inline constexpr int DeviceProfileCount = 4;
inline SettingKey<int> ActiveProfile(bool isDirectDrive)
{
    return {isDirectDrive ? DDSection : Section, "ActiveProfile", 0};
}
} // namespace Profiles

// Numbered name lists: "Total" and "Name0".."Name<Total-1>".
namespace NameList {
inline constexpr const char *UserProfiles = "UserProfiles";
inline constexpr const char *DDUserProfiles = "DDUserProfiles";
inline constexpr const char *HPresets = "HPresets";
// Pedal axes: "PPresets" + the axis key in upper case.
inline constexpr const char *PPresetsRX = "PPresetsRX";
inline constexpr const char *PPresetsRY = "PPresetsRY";
inline constexpr const char *PPresetsRZ = "PPresetsRZ";
inline constexpr const char *PPresetsZ = "PPresetsZ";

// Each list is built item by item from its Total, so a hand-edited or damaged count (100000000) would
// stall the start and fill the memory. No list holds more than this: far above what anyone adds by
// hand (one dialog per entry; a user profile is a folder of its own), while 1000 names still load and
// fill a combo box in a few milliseconds. Read it through ReadNameListTotal (uBrimConfigFile.h).
inline constexpr int MaxEntries = 1000;
inline SettingKey<int> Total(const char *section)
{
    return {section, "Total", 0, 0, MaxEntries};
}
inline QString NameKey(int index)
{
    return QStringLiteral("Name%1").arg(index);
}
// Default of user list entry `index` (counted from 0): "User 1", "User 2", ...
inline QString DefaultUserName(int index)
{
    return QStringLiteral("User %1").arg(index + 1);
}
// Default of device profile `index` (0..3) in Profiles / DDProfiles: "Profile 1".."Profile 4".
inline QString DefaultProfileName(int index)
{
    return QStringLiteral("Profile %1").arg(index + 1);
}
} // namespace NameList

} // namespace Keys
