// The paired-device file's text, as whatever left it on disk wrote it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "paired_device_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto devices = kavri::net::parse_paired_devices(std::string_view(reinterpret_cast<const char*>(data), size));
  if (devices) (void)devices->size();
  return 0;
}
