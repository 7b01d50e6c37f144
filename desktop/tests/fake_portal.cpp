// A stand-in for the desktop portal's settings interface, for the window
// tests: owns org.freedesktop.portal.Desktop on the session bus, answers
// Read("org.freedesktop.appearance", "color-scheme") with the current value
// and, for each line "N" read from standard input, makes N the value and
// emits SettingChanged. Prints "ready" once the name is owned.
// Usage: kavri_fake_portal INITIAL_VALUE   (DBUS_SESSION_BUS_ADDRESS set)
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Object path from which SettingChanged signals are emitted.
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
// Interface checked on incoming Read calls and used on emitted signals.
constexpr const char* kInterface = "org.freedesktop.portal.Settings";

// Wraps the value as a variant holding a uint32 ("u"), the form of a Read reply.
void append_value(DBusMessage* message, dbus_uint32_t value) {
  DBusMessageIter iter, variant;
  dbus_message_iter_init_append(message, &iter);
  dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "u", &variant);
  dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
  dbus_message_iter_close_container(&iter, &variant);
}

}  // namespace

// Exits with 2 on a wrong argument count, 1 when the bus, the name or poll fails, and 0 when
// standard input reaches end of file.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // A non-numeric argument becomes 0 under atoi.
  dbus_uint32_t value = static_cast<dbus_uint32_t>(std::atoi(argv[1]));
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get(DBUS_BUS_SESSION, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error.message);
    return 1;
  }
  // With DO_NOT_QUEUE the request fails at once if another connection owns the name, rather than
  // waiting in line.
  if (dbus_bus_request_name(bus, "org.freedesktop.portal.Desktop", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "name not owned\n");
    return 1;
  }
  // Flushed at once so that a test reading the pipe sees the line before it starts calling.
  std::printf("ready\n");
  std::fflush(stdout);
  int bus_fd = -1;
  dbus_connection_get_unix_fd(bus, &bus_fd);
  std::string pending;
  for (;;) {
    // A zero timeout only moves whatever I/O is ready; the waiting is done by poll below.
    dbus_connection_read_write(bus, 0);
    while (DBusMessage* message = dbus_connection_pop_message(bus)) {
      // Only Read calls get a reply; every other message is released unanswered.
      if (dbus_message_is_method_call(message, kInterface, "Read")) {
        const char* ns = nullptr;
        const char* key = nullptr;
        DBusMessage* reply = nullptr;
        // Arguments of the wrong types, or any other setting name, get a NotFound error reply.
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key,
                                  DBUS_TYPE_INVALID) &&
            std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0) {
          reply = dbus_message_new_method_return(message);
          append_value(reply, value);
        } else {
          reply = dbus_message_new_error(message, "org.freedesktop.portal.Error.NotFound", "no such setting");
        }
        dbus_connection_send(bus, reply, nullptr);
        dbus_message_unref(reply);
      }
      dbus_message_unref(message);
    }
    // Replies are flushed before the loop sleeps in poll.
    dbus_connection_flush(bus);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {bus_fd, POLLIN, 0}};
    // Waits up to one second for input or bus traffic, so the loop runs at least once a second.
    if (poll(fds, 2, 1000) < 0) return 1;
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[64];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      // A hang-up reads 0 bytes and ends the program.
      if (n <= 0) return 0;
      // pending keeps a partial line across reads. For "1\n2", one signal goes out for 1, and "2"
      // waits for its newline.
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        // The value changes before the signal, so a Read after the signal returns the new value.
        value = static_cast<dbus_uint32_t>(std::atoi(pending.substr(0, end).c_str()));
        pending.erase(0, end + 1);
        DBusMessage* signal = dbus_message_new_signal(kPath, kInterface, "SettingChanged");
        const char* ns = "org.freedesktop.appearance";
        const char* key = "color-scheme";
        dbus_message_append_args(signal, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
        DBusMessageIter iter, variant;
        dbus_message_iter_init_append(signal, &iter);
        dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "u", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
        dbus_message_iter_close_container(&iter, &variant);
        dbus_connection_send(bus, signal, nullptr);
        dbus_message_unref(signal);
        dbus_connection_flush(bus);
      }
    }
  }
}
