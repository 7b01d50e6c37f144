#include "theme.h"

#include <dbus/dbus.h>
#include <glib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kavri::window {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr int kReadTimeoutMs = 2000;

// The session bus's address without autolaunching one: libdbus would start
// a bus daemon when none is configured.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info{};
    if (stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

// The number inside a (possibly nested) variant: older portals wrap the
// value of Read twice.
std::optional<std::uint32_t> scheme_value(DBusMessageIter* iter) {
  DBusMessageIter inner;
  while (dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(iter, &inner);
    iter = &inner;
  }
  switch (dbus_message_iter_get_arg_type(iter)) {
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t value = 0;
      dbus_message_iter_get_basic(iter, &value);
      return value;
    }
    case DBUS_TYPE_INT32: {
      dbus_int32_t value = 0;
      dbus_message_iter_get_basic(iter, &value);
      return static_cast<std::uint32_t>(value);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> string_arg(DBusMessageIter* iter) {
  if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRING) return std::nullopt;
  const char* text = nullptr;
  dbus_message_iter_get_basic(iter, &text);
  return std::string(text != nullptr ? text : "");
}

struct Change {
  std::function<void(bool)>* apply;
  bool dark;
};

void post_to_gtk(std::function<void(bool)>* apply, std::uint32_t scheme) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Change> change(static_cast<Change*>(data));
        (*change->apply)(change->dark);
        return G_SOURCE_REMOVE;
      },
      new Change{apply, scheme == 1}, nullptr);
}

std::optional<std::uint32_t> read_scheme(DBusConnection* bus) {
  DBusMessage* call = dbus_message_new_method_call(kPortalService, kPortalPath, kSettingsInterface, "Read");
  if (call == nullptr) return std::nullopt;
  const char* ns = kAppearance;
  const char* key = kColorScheme;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, kReadTimeoutMs, &error);
  dbus_message_unref(call);
  dbus_error_free(&error);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::uint32_t> value;
  DBusMessageIter iter;
  if (dbus_message_iter_init(reply, &iter)) value = scheme_value(&iter);
  dbus_message_unref(reply);
  return value;
}

// The value carried by a SettingChanged signal for the color scheme.
std::optional<std::uint32_t> changed_scheme(DBusMessage* message) {
  if (!dbus_message_is_signal(message, kSettingsInterface, "SettingChanged")) return std::nullopt;
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter)) return std::nullopt;
  const auto ns = string_arg(&iter);
  if (!dbus_message_iter_next(&iter)) return std::nullopt;
  const auto key = string_arg(&iter);
  if (!dbus_message_iter_next(&iter)) return std::nullopt;
  if (ns != kAppearance || key != kColorScheme) return std::nullopt;
  return scheme_value(&iter);
}

void follow(const std::string& address, std::function<void(bool)>* apply) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_connection_open_private(address.c_str(), &error);
  if (bus == nullptr || !dbus_bus_register(bus, &error)) {
    dbus_error_free(&error);
    if (bus != nullptr) {
      dbus_connection_close(bus);
      dbus_connection_unref(bus);
    }
    return;
  }
  // Subscribe before reading, so that no change between the two is lost.
  dbus_bus_add_match(bus,
                     "type='signal',interface='org.freedesktop.portal.Settings',member='SettingChanged',"
                     "path='/org/freedesktop/portal/desktop',arg0='org.freedesktop.appearance'",
                     &error);
  dbus_error_free(&error);
  if (const auto scheme = read_scheme(bus)) post_to_gtk(apply, *scheme);
  // Serves until the bus goes away; the process ends without stopping it.
  while (dbus_connection_read_write(bus, -1)) {
    while (DBusMessage* message = dbus_connection_pop_message(bus)) {
      if (const auto scheme = changed_scheme(message)) post_to_gtk(apply, *scheme);
      dbus_message_unref(message);
    }
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
}

}  // namespace

void follow_desktop_color_scheme(std::function<void(bool dark)> apply) {
  const auto address = session_bus_address();
  if (!address) return;
  // Lives as long as the process: the thread may post changes at any time.
  auto* kept = new std::function<void(bool)>(std::move(apply));
  std::thread([address = *address, kept] { follow(address, kept); }).detach();
}

}  // namespace kavri::window
