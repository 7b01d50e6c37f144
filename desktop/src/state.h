// The desktop's shared state (stub until the commands land).
#pragma once

#include <memory>

namespace kavri::desktop {

class AppState {
 public:
  static std::shared_ptr<AppState> new_with_defaults();
};

}  // namespace kavri::desktop
