/*
 * Tests is_pipewire_available across runtime-directory settings: the variable unset or empty, a
 * plain file or a bound socket named pipewire-0, a directory without that entry, and one that does
 * not exist.
 */
#include "pipewire_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scoped_env.h"
#include "temp_dir.h"
#include "test_files.h"

namespace kavri::sink {
namespace {

using kavri::testing::ScopedEnv;

TEST(IsPipewireAvailable, NeedsAnEntryNamedPipewire0InTheRuntimeDir) {
  testing::TempDir with_file, with_socket, without;
  testing::write_file(with_file / "pipewire-0", "");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string socket_path = with_socket / "pipewire-0";
  // Copying at most one byte less than sun_path leaves the zeroed address with a terminating null.
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding is what creates the socket entry named pipewire-0.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* what;
    std::optional<std::string> runtime_dir;
    bool available;
  };
  for (const Case& c : {Case{"unset", std::nullopt, false}, Case{"empty text", std::string(), false},
                        Case{"file", with_file.path(), true}, Case{"socket", with_socket.path(), true},
                        Case{"no entry", without.path(), false},
                        Case{"missing directory", without / "gone", false}}) {
    SCOPED_TRACE(c.what);
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
    // Each case reads the environment afresh, since is_pipewire_available caches nothing.
    EXPECT_EQ(is_pipewire_available(), c.available);
  }
  ::close(fd);
}

}  // namespace
}  // namespace kavri::sink
