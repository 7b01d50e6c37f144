/*
 * Builds the page-side script around a per-process secret, checks and decodes what that script
 * posts back, and wraps command results into the answer texts the script settles its promise with.
 * A message gets through parse_bridge_message only when the secret is non-empty, the main document
 * starts with kEmbeddedPrefix, and the message carries a matching secret. Only after those checks
 * is the kind read and a call decoded. The value from new_bridge_secret is the one bridge_script
 * embeds and parse_bridge_message must be given.
 */
#include "bridge.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace kavri::window {
namespace {

// Captures the raw handler at document start, so that later changes of
// window.webkit by page code cannot redirect calls. The answer envelope keeps
// a rejection a plain string whatever WebKit does with reply errors.
constexpr std::string_view kBridgeScriptTemplate = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const post = handler.postMessage.bind(handler);
  const secret = '@SECRET@';
  const invoke = (command, args) => new Promise((resolve, reject) => {
    if (typeof command !== 'string') {
      reject('command must be a string');
      return;
    }
    let sent;
    try {
      sent = post({ secret, kind: 'invoke', command, args: args === undefined ? null : args });
    } catch (error) {
      reject(String(error));
      return;
    }
    sent.then((answer) => (answer.ok ? resolve(answer.value) : reject(answer.error)),
              (error) => reject(String(error)));
  });
  Object.defineProperty(window, '__KAVRI_HOST__', {
    value: Object.freeze({ invoke }), writable: false, enumerable: false, configurable: false,
  });
  // A press on a drag region (not on a control inside it) moves the window.
  window.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest('[data-kavri-drag-region]');
    if (region === null) return;
    const control = event.target.closest('button, a, input, select, textarea, [contenteditable]');
    if (control !== null && region.contains(control)) return;
    post({ secret, kind: 'drag' }).catch(() => {});
  }, true);
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a `to` that itself contains `from` is not
  // replaced again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differing bits are ORed together and every position is visited, so the loop does not stop at
  // the first mismatch. Only a length difference returns early.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool is_embedded_uri(std::string_view uri) { return uri.starts_with(kEmbeddedPrefix); }

std::string new_bridge_secret() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped. Any
  // error or zero return gives the empty string, and parse_bridge_message then refuses every
  // message.
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n <= 0) return "";
    filled += static_cast<std::size_t>(n);
  }
  std::string hex;
  // Each byte becomes two lower-case hex digits (0x0a gives "0a"). `two` holds both digits and
  // snprintf's terminator, so 16 bytes yield 32 characters.
  for (std::uint8_t b : bytes) {
    std::array<char, 3> two{};
    std::snprintf(two.data(), two.size(), "%02x", b);
    hex += two.data();
  }
  return hex;
}

std::string bridge_script(std::string_view secret) {
  std::string script(kBridgeScriptTemplate);
  replace_all(script, "@HANDLER@", kMessageHandlerName);
  replace_all(script, "@SECRET@", secret);
  return script;
}

Result<BridgeMessage> parse_bridge_message(std::string_view json_text, std::string_view secret,
                                           std::string_view document_uri) {
  const Error refused{std::string(kRefusedText)};
  // The origin check comes before parsing, so a document other than the embedded page gets
  // kRefusedText even when its text is not JSON.
  if (secret.empty() || !is_embedded_uri(document_uri)) return refused;
  const nlohmann::json message = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return Error(std::string(kUnreadableText));
  if (!message.is_object()) return refused;
  const auto given = message.find("secret");
  // The secret is checked before the kind, so the malformed-message descriptions below reach only
  // a holder of the secret. A secret that is not a string is refused too.
  if (given == message.end() || !given->is_string() || !same_secret(given->get_ref<const std::string&>(), secret)) {
    return refused;
  }
  const auto kind = message.find("kind");
  // Comparing a JSON value with a string is false for a kind that is not a string, so a numeric
  // kind falls through to the unknown-kind error.
  if (kind != message.end() && *kind == "drag") return BridgeMessage{DragRequest{}};
  if (kind == message.end() || *kind != "invoke") return Error("malformed bridge message: unknown kind");

  const auto command = message.find("command");
  if (command == message.end() || !command->is_string()) return Error("malformed bridge message: command must be a string");
  BridgeCall call{command->get<std::string>(), nlohmann::json::object()};
  if (const auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return Error("invalid args for command " + call.command + ": expected an object");
    call.args = *args;
  }
  return BridgeMessage{std::move(call)};
}

Result<std::string> resolved_envelope(std::string_view result_json) {
  // accept rejects empty text, truncated text and text with a second value after the first.
  // Accepted text is then spliced in verbatim, keeping its own formatting.
  if (!nlohmann::json::accept(result_json)) return Error("the command's result is not one JSON value");
  std::string envelope = R"({"ok":true,"value":)";
  envelope += result_json;
  envelope += '}';
  return envelope;
}

std::string rejected_envelope(std::string_view message) {
  const nlohmann::json envelope = {{"ok", false}, {"error", std::string(message)}};
  // The replace handler swaps bytes that are not UTF-8 for U+FFFD instead of throwing, so any
  // message yields a valid envelope.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kavri::window
