#include "run.h"

#include <cstdlib>

namespace kavri::desktop {
void run() { std::exit(0); }
}  // namespace kavri::desktop
