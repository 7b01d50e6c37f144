#include "command_dispatcher.h"

namespace kavri::desktop {
bool command_dispatcher(kavri::window::Invocation&&, kavri::window::CommandContext&) { return false; }
}  // namespace kavri::desktop
