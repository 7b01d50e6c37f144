#include "url_opener.h"

#include <gio/gio.h>

namespace kavri::window {
namespace {

// Runs in the capture phase after the page's own handlers had their chance
// to cancel the click.
constexpr const char* kOpenerScript = R"JS((() => {
  'use strict';
  const host = window.__KAVRI_HOST__;
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || !(event.target instanceof Element)) return;
    const link = event.target.closest('a[href]');
    if (link === null) return;
    const primary = event.button === 0 && !event.metaKey && !event.altKey;
    const elsewhere = link.target === '_blank' || event.ctrlKey || event.shiftKey;
    if (!primary || !elsewhere) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    if (host !== undefined) host.invoke('plugin:opener|open_url', { url: url.href }).catch(() => {});
  });
})();
)JS";

void handle(const std::string& command, const nlohmann::json& args, Responder& responder) {
  if (command != "open_url") {
    responder.reject("command plugin:opener|" + command + " not found");
    return;
  }
  const auto url = args.find("url");
  if (url == args.end() || !url->is_string()) {
    responder.reject("invalid args `url` for command `open_url`: expected a string");
    return;
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url->get_ref<const std::string&>().c_str(), nullptr, &error)) {
    std::string reason = error != nullptr ? error->message : "no handler";
    g_clear_error(&error);
    responder.reject("could not open " + url->get<std::string>() + ": " + reason);
    return;
  }
  responder.resolve("null");
}

}  // namespace

Plugin url_opener_plugin() { return Plugin{"opener", kOpenerScript, handle}; }

}  // namespace kavri::window
