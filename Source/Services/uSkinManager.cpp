#include "Services/uSkinManager.h"

#include "Services/uSkinFixes.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleFactory>
#include <QToolTip>

namespace {

QString s_activeSkin;
QString s_skinDirectory;

struct SkinColors
{
    QColor window, base, alternateBase, text, button, highlight, highlightedText, toolTipBase, toolTipText,
        mid, dark, disabledText, link;
};

constexpr const char *kDark = "Dark";
constexpr const char *kLight = "Light";

SkinColors ColorsOf(const QString &skinName)
{
    if (skinName == QLatin1String(kLight))
        return {QColor(0xF0, 0xF0, 0xF0),
                Qt::white,
                QColor(0xE9, 0xE9, 0xE9),
                Qt::black,
                QColor(0xE1, 0xE1, 0xE1),
                QColor(0x30, 0x78, 0xD7),
                Qt::white,
                QColor(0xFF, 0xFF, 0xE1),
                Qt::black,
                QColor(0xA0, 0xA0, 0xA0),
                QColor(0x70, 0x70, 0x70),
                QColor(0x80, 0x80, 0x80),
                QColor(0x00, 0x66, 0xCC)};
    return {QColor(0x2B, 0x2B, 0x2E),
            QColor(0x1E, 0x1E, 0x20),
            QColor(0x33, 0x33, 0x37),
            Qt::white,
            QColor(0x3A, 0x3A, 0x3F),
            QColor(0xD0, 0x5A, 0x1E),
            Qt::white,
            QColor(0x45, 0x45, 0x4A),
            Qt::white,
            QColor(0x55, 0x55, 0x5C),
            QColor(0x18, 0x18, 0x1A),
            QColor(0x80, 0x80, 0x80),
            QColor(0xFF, 0x9A, 0x4D)};
}

bool Known(const QString &skinName)
{
    return skinName == QLatin1String(kDark) || skinName == QLatin1String(kLight);
}

} // namespace

QPalette SkinPalette(const QString &skinName)
{
    const SkinColors c = ColorsOf(skinName);
    QPalette p;
    p.setColor(QPalette::Window, c.window);
    p.setColor(QPalette::WindowText, c.text);
    p.setColor(QPalette::Base, c.base);
    p.setColor(QPalette::AlternateBase, c.alternateBase);
    p.setColor(QPalette::Text, c.text);
    p.setColor(QPalette::Button, c.button);
    p.setColor(QPalette::ButtonText, c.text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Highlight, c.highlight);
    p.setColor(QPalette::HighlightedText, c.highlightedText);
    p.setColor(QPalette::ToolTipBase, c.toolTipBase);
    p.setColor(QPalette::ToolTipText, c.toolTipText);
    p.setColor(QPalette::Mid, c.mid);
    p.setColor(QPalette::Dark, c.dark);
    p.setColor(QPalette::Link, c.link);
    p.setColor(QPalette::PlaceholderText, c.disabledText);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c.disabledText);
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
