// The window's theme follows the desktop's light/dark preference as the
// desktop portal publishes it (org.freedesktop.portal.Settings, namespace
// "org.freedesktop.appearance", key "color-scheme": 1 = dark, 0 = no
// preference, 2 = light).
#pragma once

#include <functional>

namespace kavri::window {

// Reads the preference once and then follows its SettingChanged signal, on a
// thread of its own with a private session-bus connection; `apply(dark)` is
// then called on the GTK main context for the first value and every change.
// Without a session bus (no DBUS_SESSION_BUS_ADDRESS and no
// $XDG_RUNTIME_DIR/bus) or without a portal nothing is ever applied and the
// default theme stays. Never starts a bus of its own.
void follow_desktop_color_scheme(std::function<void(bool dark)> apply);

}  // namespace kavri::window
