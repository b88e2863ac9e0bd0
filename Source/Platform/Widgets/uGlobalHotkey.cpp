/*
 * Grabs one key combination on the X11 root window and emits activated when its press arrives.
 * Register turns a shortcut's first chord into a keysym, finds the keycode carrying it in the
 * server's keyboard mapping and grabs it under the chord's modifiers, once per lock combination.
 * The native event filter is installed on the first successful Register and removed in the
 * destructor; it matches presses against the stored keycode and mask. Unregister releases the
 * grabs, and Register calls it first, so one combination is held at a time.
 */
#include "Platform/Widgets/uGlobalHotkey.h"

#include "Foundation/uLog.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr std::uint16_t kShift = XCB_MOD_MASK_SHIFT;
constexpr std::uint16_t kControl = XCB_MOD_MASK_CONTROL;
constexpr std::uint16_t kAlt = XCB_MOD_MASK_1;
constexpr std::uint16_t kNumLock = XCB_MOD_MASK_2;
constexpr std::uint16_t kCapsLock = XCB_MOD_MASK_LOCK;
// Every grab and ungrab is repeated for these four lock states; nativeEventFilter drops the lock
// bits before comparing.
constexpr std::uint16_t kLockVariants[] = {0, kNumLock, kCapsLock, kNumLock | kCapsLock};

xcb_connection_t *x11Connection()
{
    auto *app = qGuiApp;
    if (!app)
        return nullptr;
    auto *x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Root window of the first screen, or 0 when the setup lists none.
xcb_window_t rootWindow(xcb_connection_t *c)
{
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    return it.rem ? it.data->root : 0;
}

// Fetches the keysyms of every keycode from min to max, keysyms_per_keycode per keycode, and
// returns the first keycode holding the keysym in any column; with min 8 and max 255 that is 248
// keycodes. Answers 0 when the reply fails or nothing matches.
std::uint8_t keycodeForKeysym(xcb_connection_t *c, std::uint32_t keysym)
{
    const xcb_setup_t *setup = xcb_get_setup(c);
    const std::uint8_t first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr), &std::free);
    if (!reply)
        return 0;
    const xcb_keysym_t *syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int perCode = reply->keysyms_per_keycode;
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < perCode; ++j)
            if (syms[i * perCode + j] == keysym)
                return static_cast<std::uint8_t>(first + i);
    return 0;
}

} // namespace

TGlobalHotkey::TGlobalHotkey(QObject *parent) : QObject(parent) {}

TGlobalHotkey::~TGlobalHotkey()
{
    Unregister();
    if (m_filterInstalled && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

// Qt::Key_C gives 'a' + 2, that is 'c'; Qt::Key_F3 gives 0xFFBE + 2 = 0xFFC0.
std::uint32_t TGlobalHotkey::KeySymForQtKey(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return 'a' + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return '0' + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return 0xFFBE + (key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Space:
        return 0x0020;
    case Qt::Key_Escape:
        return 0xFF1B;
    case Qt::Key_Tab:
        return 0xFF09;
    case Qt::Key_Backspace:
        return 0xFF08;
    case Qt::Key_Return:
        return 0xFF0D;
    case Qt::Key_Enter:
        return 0xFF8D;
    case Qt::Key_Insert:
        return 0xFF63;
    case Qt::Key_Delete:
        return 0xFFFF;
    case Qt::Key_Pause:
        return 0xFF13;
    case Qt::Key_Print:
        return 0xFF61;
    case Qt::Key_Home:
        return 0xFF50;
    case Qt::Key_Left:
        return 0xFF51;
    case Qt::Key_Up:
        return 0xFF52;
    case Qt::Key_Right:
        return 0xFF53;
    case Qt::Key_Down:
        return 0xFF54;
    case Qt::Key_PageUp:
        return 0xFF55;
    case Qt::Key_PageDown:
        return 0xFF56;
    case Qt::Key_End:
        return 0xFF57;
    default:
        break;
    }
    // Other Latin-1 keys: the keysym is the lower-case code point.
    if (key > 0x20 && key <= 0xFF)
        return QChar(key).toLower().unicode();
    return 0;
}

// Only Shift, Control and Alt are mapped, so Ctrl+Shift gives 4 | 1 = 5 and Meta is dropped.
std::uint16_t TGlobalHotkey::ModMaskForQt(Qt::KeyboardModifiers mods)
{
    std::uint16_t mask = 0;
    if (mods & Qt::ShiftModifier)
        mask |= kShift;
    if (mods & Qt::ControlModifier)
        mask |= kControl;
    if (mods & Qt::AltModifier)
        mask |= kAlt;
    return mask;
}

bool TGlobalHotkey::Register(const QKeySequence &shortcut)
{
    // Released first, so any failure below leaves no hot key.
    Unregister();
    if (shortcut.isEmpty())
        return false;
    xcb_connection_t *c = x11Connection();
    if (!c) {
        LogMsg(LogLevel::Warn, QStringLiteral("Global hot key not available on this display"), false);
        return false;
    }
    const QKeyCombination combo = shortcut[0];
    const std::uint32_t keysym = KeySymForQtKey(combo.key());
    const std::uint8_t keycode = keysym ? keycodeForKeysym(c, keysym) : 0;
    if (!keycode) {
        LogMsg(LogLevel::Warn, QStringLiteral("Global hot key: no key for ") + shortcut.toString(), false);
        return false;
    }
    const std::uint16_t mods = ModMaskForQt(combo.keyboardModifiers());
    const xcb_window_t root = rootWindow(c);
    bool ok = true;
    // Each grab is checked at once, so a combination another client already holds shows up here.
    for (std::uint16_t lock : kLockVariants) {
        xcb_void_cookie_t cookie =
            xcb_grab_key_checked(c, 1, root, mods | lock, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        if (xcb_generic_error_t *error = xcb_request_check(c, cookie)) {
            ok = false;
            std::free(error);
        }
    }
    // One failed variant undoes all four; the flush sends the unchecked ungrabs now.
    if (!ok) {
        for (std::uint16_t lock : kLockVariants)
            xcb_ungrab_key(c, keycode, root, mods | lock);
        xcb_flush(c);
        LogMsg(LogLevel::Warn, QStringLiteral("Global hot key taken: ") + shortcut.toString(), false);
        return false;
    }
    m_keycode = keycode;
    m_modifiers = mods;
    if (!m_filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filterInstalled = true;
    }
    return true;
}

void TGlobalHotkey::Unregister()
{
    if (!m_keycode)
        return;
    // Without a connection nothing is released, but the state is still cleared.
    if (xcb_connection_t *c = x11Connection()) {
        const xcb_window_t root = rootWindow(c);
        for (std::uint16_t lock : kLockVariants)
            xcb_ungrab_key(c, m_keycode, root, m_modifiers | lock);
        xcb_flush(c);
    }
    m_keycode = 0;
    m_modifiers = 0;
}

bool TGlobalHotkey::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (!m_keycode || eventType != "xcb_generic_event_t")
        return false;
    auto *event = static_cast<xcb_generic_event_t *>(message);
    // The high bit marks an event another client sent, so masking it lets such a press match too.
    if ((event->response_type & 0x7F) != XCB_KEY_PRESS)
        return false;
    auto *press = reinterpret_cast<xcb_key_press_event_t *>(event);
    // Lock and other bits are cleared, so Caps or Num Lock does not stop a match, but an extra
    // Shift, Control or Alt does.
    const std::uint16_t relevant = press->state & (kShift | kControl | kAlt);
    if (press->detail == m_keycode && relevant == m_modifiers) {
        emit activated();
        // True keeps the matched press from Qt's own handling.
        return true;
    }
    return false;
}
