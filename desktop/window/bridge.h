// The script bridge's protocol, without GTK: the script injected into the
// embedded page, the messages it posts to the native side, and the answers
// the native side sends back.
//
// The injected script holds a per-process random secret in its closure and
// puts it into every message. The native side accepts a message only when it
// carries that secret and the view's main document is the embedded page, so
// a sub-frame or a document of another origin calling the raw message handler
// is refused. The script is injected into the top frame of the embedded
// scheme only, so no other document ever sees the secret.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "error.h"

namespace kavri::window {

// The embedded page's scheme and origin: every document of it starts with
// kEmbeddedPrefix.
inline constexpr std::string_view kEmbeddedScheme = "kavri";
inline constexpr std::string_view kEmbeddedHost = "localhost";
inline constexpr std::string_view kEmbeddedPrefix = "kavri://localhost/";
// The name of the raw script message handler
// (window.webkit.messageHandlers.kavri).
inline constexpr std::string_view kMessageHandlerName = "kavri";
// The answer to a message that is not the embedded page's own.
inline constexpr std::string_view kRefusedText = "call refused: the bridge answers only the embedded page";
// The answer to a message from the embedded page whose text is not JSON (for
// example a string holding a lone surrogate, which JSON text cannot carry).
inline constexpr std::string_view kUnreadableText = "call refused: the message could not be read";

// Whether `uri` is a document of the embedded page.
bool is_embedded_uri(std::string_view uri);

// 32 lower-case hex digits from the kernel's random source; empty when it
// cannot be read.
std::string new_bridge_secret();

// The document-start script that defines the frozen `window.__KAVRI_HOST__`
// and the drag-region handler. `secret` is hex (no quoting needed).
std::string bridge_script(std::string_view secret);

// One page call: the command name and its argument object.
struct BridgeCall {
  std::string command;
  nlohmann::json args;  // always an object
};
// A primary-button press on a drag region of the page.
struct DragRequest {};
using BridgeMessage = std::variant<BridgeCall, DragRequest>;

// Checks and decodes one raw message (its JSON text). Fails with kRefusedText
// when the secret is missing or wrong or `document_uri` (the view's main
// document) is not the embedded page; with kUnreadableText when the document
// is the embedded page but the text is not JSON (so no secret can be read
// from it); with a description of the fault when the message is malformed: a
// command that is not a string, or arguments that are neither an object nor
// null/absent (null and absent become {}).
Result<BridgeMessage> parse_bridge_message(std::string_view json_text, std::string_view secret,
                                           std::string_view document_uri);

// The JSON texts the injected script turns into the settled promise:
// resolved_envelope fails when `result_json` is not exactly one JSON value.
Result<std::string> resolved_envelope(std::string_view result_json);
std::string rejected_envelope(std::string_view message);

}  // namespace kavri::window
