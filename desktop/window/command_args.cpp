#include "command_args.h"
// Stub: to be written with the commands.
