// The cost of one save of the paired-device file with many phones, against
// writing the same bytes with one write (the floor), and with one write and
// an fsync (the floor of a save that reaches the disk, as every save does);
// and the cost of reading the file back.
//
// Usage: kavri_paired_device_file_bench [phones...]   (default 10000 40000 100000)
// The files go to a temporary directory under /tmp, removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "paired_device_file.h"
#include "temp_dir.h"
#include "test_files.h"
#include "write_all.h"

namespace {

using Clock = std::chrono::steady_clock;
using kavri::net::DeviceMap;
using kavri::net::PairedDeviceRecord;

constexpr int kRuns = 5;

// Phones as pairing stores them: a UUID-like id, a name, a platform, a
// fingerprint, two times with fractions.
DeviceMap phones(int count) {
  DeviceMap devices;
  const auto paired = *kavri::net::parse_rfc3339("2026-03-01T09:30:05.123456Z");
  for (int i = 0; i < count; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-4f2a-4b1c-9d3e-%012d", static_cast<unsigned>(i) * 2654435761u, i);
    const auto at = paired + std::chrono::seconds(i);
    PairedDeviceRecord r{id, "Pixel " + std::to_string(i % 10) + " \"work\"", i % 3 == 0 ? "browser" : "android",
                         "SHA256:" + std::string(64, static_cast<char>('A' + i % 26)), at,
                         at + std::chrono::milliseconds(1), i % 2 == 0, i % 3 == 0};
    devices.emplace(id, std::move(r));
  }
  return devices;
}

// The median of kRuns timings of `run`, in milliseconds.
double median_ms(const std::function<void()>& run) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One write of `bytes` into a fresh file, with or without an fsync.
void write_once(const std::filesystem::path& path, const std::string& bytes, bool sync) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail("cannot create " + path.string());
  if (kavri::write_all(fd, bytes) != 0) fail("cannot write " + path.string());
  if (sync && ::fsync(fd) != 0) fail("cannot sync " + path.string());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {10000, 40000, 100000};

  kavri::testing::TempDir dir;
  std::printf("median of %d runs, milliseconds\n", kRuns);
  std::printf("%8s %10s %12s %12s %14s %12s\n", "phones", "MB", "save", "one write", "write+fsync", "read");
  for (const int count : counts) {
    const DeviceMap devices = phones(count);
    const double save = median_ms([&] {
      if (auto saved = kavri::net::persist_devices(dir.path(), devices); !saved) fail(saved.error().message());
    });
    const auto text = kavri::testing::read_file(dir / kavri::net::kPairedDevicesFileName);
    if (!text) fail("the saved file cannot be read");
    const auto floor_path = dir / "floor.json";
    const double floor = median_ms([&] { write_once(floor_path, *text, false); });
    const double floor_synced = median_ms([&] { write_once(floor_path, *text, true); });
    std::size_t read_back = 0;
    const double read = median_ms([&] { read_back = kavri::net::load_persisted_devices(dir.path()).size(); });
    if (read_back != devices.size()) fail("the file read back holds " + std::to_string(read_back) + " phones");
    std::printf("%8d %10.1f %12.1f %12.1f %14.1f %12.1f\n", count, static_cast<double>(text->size()) / 1e6, save,
                floor, floor_synced, read);
  }
  return 0;
}
