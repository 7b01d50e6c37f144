#include "write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

namespace kavri {
namespace {

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

// More than a pipe holds, so the writer has to wait for the reader and go on
// where the kernel stopped it.
TEST(WriteAll, WritesMoreThanThePipeHolds) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(pipe.read_end, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
  });
  const int written = write_all(pipe.write_end, data);
  ::close(pipe.write_end);
  pipe.write_end = -1;
  reader.join();
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(received == data);
}

TEST(WriteAll, GivesTheErrnoOfTheFailedWrite) {
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  ::close(pipe.read_end);
  pipe.read_end = -1;
  auto* old = std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_all(pipe.write_end, "x"), EPIPE);
  std::signal(SIGPIPE, old);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write: no write is made
}

}  // namespace
}  // namespace kavri
