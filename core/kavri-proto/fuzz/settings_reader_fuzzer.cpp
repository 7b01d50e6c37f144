// The settings reader of the desktop page's JSON: any text, read as JSON and
// then as DaemonSettings, fails cleanly or gives settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  auto settings = kavri::proto::daemon_settings_from_json(value);
  if (settings) (void)kavri::proto::to_json(*settings);
  return 0;
}
