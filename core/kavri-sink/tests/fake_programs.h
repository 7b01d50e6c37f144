// The PipeWire sinks' tests' stand-in programs on PATH, which record their
// arguments and input, and what the tests read back from them.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"
#include "wait_until.h"

namespace kavri::sink {

inline std::string wait_for_file(const std::string& path, std::size_t at_least = 1) {
  std::string text;
  testing::wait_until(
      [&] {
        text = testing::read_file(path).value_or("");
        return text.size() >= at_least;
      },
      std::chrono::milliseconds(2500), std::chrono::milliseconds(10));
  return text;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A PATH holding only stand-ins for the three programs (plus the system's
// directories for the tools the stand-ins use). Each records its arguments,
// one per line, in <dir>/<program>.args.<pid> and its input in .stdin.<pid>;
// pactl appends every call to pactl.calls and answers "list short sinks" and
// "list short sources" from the files sinks and sources; "pactl subscribe"
// (not recorded) runs the script <dir>/subscribe if there is one, then waits,
// as against a server with nothing (more) to report. While a file
// <dir>/<program>.hang exists, kavri-camera and pactl hang instead (reading
// nothing), as programs do whose server does not answer.
class FakePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string record = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$KAVRI_FAKE_DIR/$(basename $0).args.$$\"\n";
    const std::string hang = "[ -e \"$KAVRI_FAKE_DIR/$(basename $0).hang\" ] && exec sleep 30\n";
    // The camera's stand-in says it is connected, as the program does once
    // its node is, and copies its frame slots (descriptor 3) to
    // .slots.<pid> once its input has ended.
    testing::write_file(dir / "kavri-camera",
                        "#!/bin/sh\n" + record + hang + "echo 'kavri-camera: connected to the PipeWire server' >&2\n" +
                            "cat > \"$KAVRI_FAKE_DIR/kavri-camera.stdin.$$\"\n" +
                            "cat /proc/$$/fd/3 > \"$KAVRI_FAKE_DIR/kavri-camera.slots.$$.part\"\n" +
                            "mv \"$KAVRI_FAKE_DIR/kavri-camera.slots.$$.part\" \"$KAVRI_FAKE_DIR/kavri-camera.slots.$$\"\n",
                        true);
    testing::write_file(dir / "pw-cat",
                        "#!/bin/sh\n"
                        "if [ \"$1\" = --help ]; then echo '  -a, --raw  RAW mode'; exit 0; fi\n" +
                            record + "cat > \"$KAVRI_FAKE_DIR/pw-cat.stdin.$$\"\n",
                        true);
    testing::write_file(dir / "pactl",
                        "#!/bin/sh\n"
                        "if [ \"$*\" = subscribe ]; then\n"
                        "  [ -e \"$KAVRI_FAKE_DIR/subscribe\" ] && . \"$KAVRI_FAKE_DIR/subscribe\"\n"
                        "  exec sleep 60\n"
                        "fi\n"
                        "printf '%s\\n' \"$*\" >> \"$KAVRI_FAKE_DIR/pactl.calls\"\n" +
                            hang +
                            "case \"$*\" in\n"
                        "  'list short sinks') cat \"$KAVRI_FAKE_DIR/sinks\" 2>/dev/null || true ;;\n"
                        "  'list short sources') cat \"$KAVRI_FAKE_DIR/sources\" 2>/dev/null || true ;;\n"
                        "esac\n",
                        true);
  }

  std::string args_of(const std::string& program, pid_t pid) {
    return wait_for_file(dir / (program + ".args." + std::to_string(pid)));
  }

  testing::TempDir dir;
  testing::ScopedEnv path{"PATH", dir.path().string() + ":/usr/bin:/bin"};
  testing::ScopedEnv fake_dir{"KAVRI_FAKE_DIR", dir.path()};
};

}  // namespace kavri::sink
