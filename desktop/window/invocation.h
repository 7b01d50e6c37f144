// The command transport between the page and native code: one page call of
// `window.__KAVRI_HOST__.invoke(command, args)` becomes one Invocation handed
// to the application's CommandHandler on the GTK thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "async_runtime.h"
#include "managed_state.h"

namespace kavri::window {

// The answer to one page call. Exactly one of resolve or reject takes effect
// (later calls are ignored); both may be called from any thread. resolve's
// text must be one JSON value: the page's promise resolves with it parsed.
// reject's text becomes the promise's rejection reason (a string).
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string message) = 0;
};

struct Invocation {
  std::string command;
  // Always a JSON object (the page's missing or null argument becomes {}).
  nlohmann::json args;
  std::shared_ptr<Responder> responder;
};

// What a handler may use: the application's managed state and the runtime on
// which command bodies run (never the GTK thread).
struct CommandContext {
  ManagedState& state;
  AsyncRuntime& runtime;
};

// Called on the GTK thread for every call of the embedded page. Returns false
// for a command it does not know, without answering: the window layer then
// rejects the call with "command <name> not found". Otherwise it returns true
// and answers through the responder, now or later from a task.
using CommandHandler = std::function<bool(Invocation&&, CommandContext&)>;

}  // namespace kavri::window
