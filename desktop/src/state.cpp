/*
 * Default-constructs AppState and returns it behind a shared_ptr.
 */
#include "state.h"

namespace kavri::desktop {
std::shared_ptr<AppState> AppState::new_with_defaults() { return std::make_shared<AppState>(); }
}  // namespace kavri::desktop
