#include "window_app.h"
// Stub: to be written with the window layer.
namespace kavri::window {
WindowApp::Builder& WindowApp::Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Result<void> WindowApp::Builder::run(WindowConfig, AssetTable) { return Error("not built yet"); }
}  // namespace kavri::window
