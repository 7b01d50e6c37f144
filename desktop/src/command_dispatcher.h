// The desktop's command handler (stub until the commands land).
#pragma once

#include "invocation.h"

namespace kavri::desktop {

// The window layer's CommandHandler for the thirteen page commands.
bool command_dispatcher(kavri::window::Invocation&& call, kavri::window::CommandContext& context);

}  // namespace kavri::desktop
