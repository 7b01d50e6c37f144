#include "frame_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kavri::camera {
namespace {

std::vector<std::uint8_t> frame_of(char fill, std::size_t size) { return std::vector<std::uint8_t>(size, fill); }

std::string latest_text(const LatestFrame& latest, std::uint64_t* seen) {
  std::string out(latest.frame_bytes(), '\0');
  const std::size_t n = latest.copy_if_newer(seen, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out.substr(0, n);
}

// The reader takes everything the writer writes, however far the publisher
// lags: a writer of many frames never waits, and the publisher then sees only
// the newest frame. A partial frame at the end of input is dropped and the
// reader returns.
TEST(ReadFrames, KeepsOnlyTheNewestCompleteFrameAndEndsWithItsInput) {
  constexpr std::size_t kFrame = 6;  // a 2x2 NV12 frame
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LatestFrame latest(kFrame);
  std::atomic<int> frames{0};
  std::thread reader([&] {
    read_frames(fds[0], latest, [&] { ++frames; });
    ::close(fds[0]);
  });

  std::uint64_t seen = 0;
  EXPECT_EQ(latest_text(latest, &seen), "");
  // Far more than a pipe holds: the writer gets through only if the reader
  // keeps reading while nobody takes a frame.
  std::string input;
  for (int i = 0; i < 20000; ++i) input += std::string(kFrame, char('a' + i % 26));
  input += "zzzzzz" "xyz";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  ::close(fds[1]);
  reader.join();

  EXPECT_EQ(frames.load(), 20001);
  EXPECT_EQ(latest_text(latest, &seen), "zzzzzz");
  EXPECT_EQ(seen, 20001u);
  EXPECT_EQ(latest_text(latest, &seen), "") << "the same frame is not handed out twice";
}

TEST(LatestFrame, CopiesAtMostTheRoomGiven) {
  LatestFrame latest(4);
  auto frame = frame_of('q', 4);
  latest.publish(frame);
  EXPECT_EQ(frame.size(), 4u) << "the storage handed back fits the next frame";
  std::uint64_t seen = 0;
  std::uint8_t small[3] = {};
  EXPECT_EQ(latest.copy_if_newer(&seen, small), 3u);
  EXPECT_EQ(small[2], 'q');
  EXPECT_EQ(latest.newest_number(), 1u);
}

}  // namespace
}  // namespace kavri::camera
