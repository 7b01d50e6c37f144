// The desktop's command handler: maps each page call to one of the thirteen
// page commands (commands.h) by its exact, case-sensitive name.
#pragma once

#include "invocation.h"

namespace kavri::desktop {

// The window layer's CommandHandler. Returns false, running nothing and
// answering nothing, for a name that is not one of the thirteen. Otherwise
// returns true at once, without blocking:
//   - arguments that are missing or of the wrong JSON type are rejected
//     through the responder before the command is queued (the text names the
//     key and the command, see command_args.h);
//   - else the command takes its place in the AppState's client queue now, in
//     the order of arrival, and its body runs on context.runtime when its
//     turn comes, answering through the responder with the JSON text of its
//     result.
// While 256 commands are queued already (a daemon that is slow to answer),
// a new one is rejected with "command `<name>` refused: 256 commands are
// already waiting for the daemon" and nothing runs.
// A body that hits a broken invariant (an exception escapes it) rejects the
// call with "command `<name>` stopped: <reason>" and writes that line to
// standard error; the queue moves on and later commands run normally.
// Needs an AppState managed in context.state.
bool command_dispatcher(kavri::window::Invocation&& call, kavri::window::CommandContext& context);

}  // namespace kavri::desktop
