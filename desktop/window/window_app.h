// The window application: one GTK window showing the embedded page in a
// WebKit view, with the page's URI scheme, the script bridge to native
// commands, managed state and the window settings fixed at build time.
//
// The page is served from "kavri://localhost/" (a secure scheme); the bridge
// is the frozen object `window.__KAVRI_HOST__` whose `invoke(command, args)`
// returns a Promise resolved with the command's JSON result or rejected with
// an error text. Only the embedded page's own main frame can use it.
// Elements carrying the attribute `data-kavri-drag-region` move the window
// when pressed and dragged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asset_table.h"
#include "error.h"
#include "invocation.h"
#include "managed_state.h"

namespace kavri::window {

struct WindowConfig {
  std::string product_name;
  std::string version;
  std::string application_id;  // reverse-domain identifier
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
    // Builds the window and runs the GTK main loop on the calling thread
    // until the window is closed. Fails when GTK cannot start (no display).
    Result<void> run(WindowConfig config, AssetTable assets);

   private:
    std::unique_ptr<ManagedState> state_ = std::make_unique<ManagedState>();
    CommandHandler handler_;
  };
};

}  // namespace kavri::window
