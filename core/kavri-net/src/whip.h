// The signaling router: the WHIP-style session endpoints, the pairing endpoint
// and the browser page, behind the permissive cross-origin layer.
//
//   POST   /whip/session        create a session: 201, SDP answer, Location
//   PATCH  /whip/session/{id}   trickle-ICE fragment: 204, or 404 "Session not found"
//   DELETE /whip/session/{id}   close the session: 200 whether or not it existed
//   POST   /pair                pairing verdict (pair_endpoint.h)
//   GET    /browser             the browser-mode page (browser_page.h)
//
// Locking: a handler releases the registry's locks (they live inside
// SessionManager calls) before it takes the application state's mutex, and
// holds that mutex only around the callbacks, which must not wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "guarded.h"
#include "pairing.h"
#include "router.h"
#include "session.h"

namespace kavri::net {

// What every handler shares. S is the application's state type; the daemon
// passes its shared state record. Cheap to copy; copies share every member.
template <typename S>
struct WhipServerState {
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<PairingManager> pairing_manager;
  // The application's single state record, behind the same mutex every other
  // part of the application uses.
  std::shared_ptr<Guarded<S>> app_state;
  // Called with the state locked, once after each successful session creation.
  std::function<void(S&, const std::string&)> on_session_started;
  // Called with the state locked after every DELETE of a session, known or not,
  // once the registry has closed it; the callback decides whether the closed
  // id is the one the state is streaming from.
  std::function<void(S&, const std::string&)> on_session_closed;
};

// WhipServerState without the state type: each hook locks the state itself and
// calls the matching callback with it. Either hook may be empty.
struct WhipHooks {
  std::shared_ptr<SessionManager> session_manager;
  std::shared_ptr<PairingManager> pairing_manager;
  std::function<void(const std::string&)> session_started;
  std::function<void(const std::string&)> session_closed;
};

template <typename S>
WhipHooks erase_state(WhipServerState<S> state) {
  auto lock_and_call = [app_state = state.app_state](std::function<void(S&, const std::string&)> callback)
      -> std::function<void(const std::string&)> {
    if (!callback || !app_state) return {};
    return [app_state, callback = std::move(callback)](const std::string& id) {
      app_state->with([&](S& value) { callback(value, id); });
    };
  };
  return WhipHooks{std::move(state.session_manager), std::move(state.pairing_manager),
                   lock_and_call(std::move(state.on_session_started)),
                   lock_and_call(std::move(state.on_session_closed))};
}

// The five routes wrapped in the cross-origin layer (router.h).
Router create_whip_router(WhipHooks hooks);

template <typename S>
Router create_whip_router(WhipServerState<S> state) {
  return create_whip_router(erase_state(std::move(state)));
}

HttpResponse whip_post_session(const WhipHooks& hooks, const HttpRequest& request);
HttpResponse whip_patch_session(const WhipHooks& hooks, const std::string& id, const HttpRequest& request);
HttpResponse whip_delete_session(const WhipHooks& hooks, const std::string& id);

}  // namespace kavri::net
