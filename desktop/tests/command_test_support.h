// Test support for the page commands without a window: the window layer's
// side of a call (managed AppState, the runtime, a responder that records the
// answer), so that tests call the dispatcher exactly as the window does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "async_runtime.h"
#include "command_dispatcher.h"
#include "invocation.h"
#include "managed_state.h"

namespace kavri::desktop::testing {

struct Answer {
  bool resolved = false;  // false: rejected
  std::string text;       // the JSON text, or the rejection's text
};

// Records every resolve and reject (the window's responder ignores all but
// the first; tests check that there is exactly one).
class RecordingResponder final : public kavri::window::Responder {
 public:
  void resolve(std::string json) override { record({true, std::move(json)}); }
  void reject(std::string message) override { record({false, std::move(message)}); }

  // The first answer, waiting up to `limit` for it.
  std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    if (!answered_.wait_for(lock, limit, [&] { return !answers_.empty(); })) return std::nullopt;
    return answers_.front();
  }
  // The first answer if there is one yet.
  std::optional<Answer> now() {
    std::lock_guard lock(mutex_);
    if (answers_.empty()) return std::nullopt;
    return answers_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  void record(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
    }
    answered_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<Answer> answers_;  // guarded by mutex_
};

class CommandHarness {
 public:
  explicit CommandHarness(unsigned threads = 4) : runtime_(threads), context_{managed_, runtime_} {
    managed_.manage(AppState::new_with_defaults());
  }

  AppState& state() { return managed_.get<AppState>(); }

  // One call through the dispatcher; empty when it did not know the name.
  std::shared_ptr<RecordingResponder> send(const std::string& command,
                                           nlohmann::json args = nlohmann::json::object()) {
    auto responder = std::make_shared<RecordingResponder>();
    if (!send_to(responder, command, std::move(args))) return nullptr;
    return responder;
  }

  // One call answered through `responder`; false when the dispatcher did not
  // know the name.
  bool send_to(std::shared_ptr<kavri::window::Responder> responder, const std::string& command, nlohmann::json args) {
    return command_dispatcher(kavri::window::Invocation{command, std::move(args), std::move(responder)}, context_);
  }

  // One call and its answer; fails the test when none arrives.
  Answer call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto responder = send(command, std::move(args));
    if (!responder) {
      ADD_FAILURE() << command << " was not dispatched";
      return {};
    }
    auto answer = responder->wait();
    if (!answer) {
      ADD_FAILURE() << command << " did not answer";
      return {};
    }
    return *answer;
  }

  // The parsed result of a call that must resolve.
  nlohmann::json result(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    Answer answer = call(command, std::move(args));
    if (!answer.resolved) {
      ADD_FAILURE() << command << " was rejected: " << answer.text;
      return nullptr;
    }
    return nlohmann::json::parse(answer.text);
  }

 private:
  kavri::window::ManagedState managed_;
  kavri::window::AsyncRuntime runtime_;  // destroyed first: joins the running commands
  kavri::window::CommandContext context_;
};

// {"success":...,"message":...} as the page receives it.
inline nlohmann::json response(bool success, const std::string& message) {
  return {{"success", success}, {"message", message}};
}

}  // namespace kavri::desktop::testing
