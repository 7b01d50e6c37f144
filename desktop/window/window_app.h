// The window application: one GTK window showing the embedded page in a
// WebKit view, with the page's URI scheme, the script bridge to native
// commands, managed state, plugins and the window settings fixed at build time.
//
// The page is served from "kavri://localhost/" (a secure scheme, each file
// decompressed per request, MIME type from the table). The bridge is the
// frozen object `window.__KAVRI_HOST__`, injected at document start into the
// embedded page's top frame only: `invoke(command, args)` returns a Promise
// resolved with the command's JSON result (parsed) or rejected with an error
// text (a string). Calls from a sub-frame or from a document of any other
// origin are refused; navigation never leaves the embedded scheme, new
// windows are refused. The page's camera/microphone requests are allowed,
// every other permission request is denied. Elements carrying the attribute
// `data-kavri-drag-region` move the window when pressed and dragged. When
// the page's web process ends (crash, memory limit, ended by the program),
// one line on standard error names the reason and the page is loaded again;
// the third end within a minute is reported and the page left blank.
//
// A process started with the argument "--automation" accepts WebDriver
// control (WebKitWebDriver starts the program so). With the environment
// variable KAVRI_MOCK_CAPTURE=1 the page sees WebKit's mock capture devices
// instead of real ones (tests).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asset_table.h"
#include "error.h"
#include "invocation.h"
#include "managed_state.h"

namespace kavri::window {

struct WindowConfig {
  std::string product_name;
  std::string version;         // "major.minor.patch"
  std::string application_id;  // reverse-domain identifier (program name and window class)
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool decorations = true;
  std::string start_path = "/index.html";
  // Default window icon: RGBA pixels, row by row, icon_size x icon_size.
  int icon_size = 0;
  std::vector<std::uint8_t> icon_rgba;
  // Plugin commands the page may call, as "<plugin>:<command>". A plugin
  // command not listed here is refused.
  std::vector<std::string> permissions;
};

// An extension of the window layer: a script run in the embedded page and
// commands the page calls as invoke("plugin:<name>|<command>", args).
struct Plugin {
  std::string name;
  // Injected at document start into the embedded page's top frame, after
  // the bridge (so it may use window.__KAVRI_HOST__).
  std::string init_script;
  // Runs a granted command on the GTK thread and answers through the
  // responder. Never called for a command that no permission grants.
  std::function<void(const std::string& command, const nlohmann::json& args, Responder& responder)> handle;
};

class WindowApp {
 public:
  class Builder {
   public:
    Builder() = default;
    // One value per type; a second of the same type ends the program.
    template <typename T>
    Builder& manage(std::shared_ptr<T> value) {
      state_->manage(std::move(value));
      return *this;
    }
    Builder& invoke_handler(CommandHandler handler);
    Builder& plugin(Plugin plugin);
    // Builds the window and runs the GTK main loop on the calling thread
    // until the window is closed, then returns. The state, the runtime and
    // any command still running are left alive on return: the caller ends
    // the process. Fails when GTK cannot start (no display) or no random
    // secret for the bridge can be had. Call once per process.
    Result<void> run(WindowConfig config, AssetTable assets);

   private:
    std::unique_ptr<ManagedState> state_ = std::make_unique<ManagedState>();
    CommandHandler handler_;
    std::vector<Plugin> plugins_;
  };
};

// Drops every message GLib, GTK and WebKit log in this process (and their
// print handlers' output), and keeps the program's helper processes (WebKit's
// web and network processes, which inherit descriptors 1 and 2) off the
// terminal: descriptors 1 and 2 are pointed at /dev/null, while this
// process's own `stderr` stream moves to a private duplicate of the original
// standard error, so its own reports still reach the terminal. Call first
// thing, on the main thread, before any other thread starts.
void silence_toolkit_messages();

}  // namespace kavri::window
