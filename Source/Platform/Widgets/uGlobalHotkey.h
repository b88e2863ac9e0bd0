#pragma once

#include <QAbstractNativeEventFilter>
#include <QKeySequence>
#include <QObject>

#include <cstdint>
#include <vector>

// A system-wide hot key. On X11 the key is grabbed on the root window (for every Caps and
// Num Lock state, so the lock keys do not hide a press); elsewhere no hot key exists and
// Register answers false.
class TGlobalHotkey : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT
public:
    explicit TGlobalHotkey(QObject *parent = nullptr);
    ~TGlobalHotkey() override;

    // Replaces any earlier registration. An empty or unknown shortcut, a key another program
    // holds, or a platform without global keys leaves no hot key and answers false.
    bool Register(const QKeySequence &shortcut);
    void Unregister();
    bool IsRegistered() const { return m_keycode != 0; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

    // X11 keysym of a Qt key, 0 when unknown. Exposed for tests.
    static std::uint32_t KeySymForQtKey(int qtKey);
    // X11 modifier mask (ShiftMask 1, ControlMask 4, Mod1Mask 8) of Qt modifiers.
    static std::uint16_t ModMaskForQt(Qt::KeyboardModifiers mods);

signals:
    void activated();

private:
    std::uint8_t m_keycode = 0;
    std::uint16_t m_modifiers = 0;
    bool m_filterInstalled = false;
};
