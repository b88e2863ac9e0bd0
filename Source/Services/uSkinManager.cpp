/*
 * Both built-in skins are palettes built from one table of role colours plus a shared grey for
 * disabled text. ApplySkin switches to Fusion if the style under any proxy is something else,
 * installs the skin fixes again after that switch, and sets the palette for widgets and tool tips.
 */
#include "Services/uSkinManager.h"

#include "Services/uSkinFixes.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QToolTip>

namespace {

// Set only by an ApplySkin call with a known name.
QString s_activeSkin;
QString s_skinDirectory;

constexpr const char *kDark = "Dark";
constexpr const char *kLight = "Light";

struct RoleColor
{
    QPalette::ColorRole role;
    QRgb dark;
    QRgb light;
};

// One row per palette role: the dark skin's colour and the light skin's.
constexpr RoleColor kRoleColors[] = {
    {QPalette::Window, 0x2B2B2E, 0xF0F0F0},      {QPalette::WindowText, 0xFFFFFF, 0x000000},
    {QPalette::Base, 0x1E1E20, 0xFFFFFF},        {QPalette::AlternateBase, 0x333337, 0xE9E9E9},
    {QPalette::Text, 0xFFFFFF, 0x000000},        {QPalette::Button, 0x3A3A3F, 0xE1E1E1},
    {QPalette::ButtonText, 0xFFFFFF, 0x000000},  {QPalette::BrightText, 0xFF0000, 0xFF0000},
    {QPalette::Highlight, 0xD05A1E, 0x3078D7},   {QPalette::HighlightedText, 0xFFFFFF, 0xFFFFFF},
    {QPalette::ToolTipBase, 0x45454A, 0xFFFFE1}, {QPalette::ToolTipText, 0xFFFFFF, 0x000000},
    {QPalette::Mid, 0x55555C, 0xA0A0A0},         {QPalette::Dark, 0x18181A, 0x707070},
    {QPalette::Link, 0xFF9A4D, 0x0066CC},        {QPalette::PlaceholderText, 0x808080, 0x808080},
};
constexpr QRgb kDisabledText = 0x808080;

bool Known(const QString &skinName)
{
    return skinName == QLatin1String(kDark) || skinName == QLatin1String(kLight);
}

} // namespace

QPalette SkinPalette(const QString &skinName)
{
    // Any name other than Light, unknown names included, gets the dark column.
    const bool light = skinName == QLatin1String(kLight);
    QPalette p;
    for (const RoleColor &c : kRoleColors)
        p.setColor(c.role, QColor::fromRgb(light ? c.light : c.dark));
    // The table above sets every colour group, so only these three roles differ when disabled.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor::fromRgb(kDisabledText));
    return p;
}

void ApplySkin(const QString &skinName)
{
    if (!Known(skinName))
        return;
    // The skin fixes wrap the style in a proxy: look at the style underneath, and wrap again after
    // a change.
    QStyle *style = QApplication::style();
    if (auto *proxy = qobject_cast<QProxyStyle *>(style))
        style = proxy->baseStyle();
    if (style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        // setStyle dropped the group-box proxy, so it is put back around the new Fusion style.
        InstallSkinFixes();
    }
    // Palettes only: an application style sheet would wrap the style and hide the skin fixes' proxy.
    const QPalette palette = SkinPalette(skinName);
    QApplication::setPalette(palette);
    QToolTip::setPalette(palette);
    s_activeSkin = skinName;
}

QString ActiveSkin()
{
    return s_activeSkin;
}

void SetSkinDirectory(const QString &dir)
{
    s_skinDirectory = dir;
}

QString SkinDirectory()
{
    return s_skinDirectory;
}
