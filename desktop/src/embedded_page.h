// The page's files, generated at build time from its build directory.
#pragma once

#include "asset_table.h"

namespace kavri::desktop {

kavri::window::AssetTable embedded_page();

}  // namespace kavri::desktop
