// The URL-opening plugin: a click handler in the page that keeps links to
// http, https, mailto and tel addresses out of the view and asks the plugin's
// command "open_url" to open them with the desktop's default handler
// instead. The command runs only where WindowConfig::permissions contains
// "opener:open_url"; otherwise the request is refused and nothing is opened.
#pragma once

#include "window_app.h"

namespace kavri::window {

Plugin url_opener_plugin();

}  // namespace kavri::window
