/*
 * Checks new_empty's plane sizes, fill values and strides over several sizes, and that copying a
 * frame shares its planes rather than duplicating them.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kavri {
namespace {

TEST(Nv12Frame, NewEmptyIsBlackWithPackedPlanes) {
  struct Case {
    std::uint32_t width, height;
    std::size_t luma, chroma;
  };
  // The 3x3 case covers the chroma size rounding down, since 9 / 2 is 4.
  for (const Case& c : {Case{1920, 1080, 1920u * 1080, 1920u * 540}, Case{3, 3, 9, 4}, Case{2, 2, 4, 2}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Nv12Frame f = Nv12Frame::new_empty(c.width, c.height);
    EXPECT_EQ(f.y_plane.size(), c.luma);
    EXPECT_EQ(f.uv_plane.size(), c.chroma);
    EXPECT_EQ(f.y_stride, c.width);
    EXPECT_EQ(f.uv_stride, c.width);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    EXPECT_EQ(f.pts_us, 0);
    auto y = f.y_plane.span();
    auto uv = f.uv_plane.span();
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](std::uint8_t b) { return b == 16; }));
    EXPECT_TRUE(std::all_of(uv.begin(), uv.end(), [](std::uint8_t b) { return b == 128; }));
  }
}

TEST(Nv12Frame, CopiesShareTheirPlanes) {
  Nv12Frame a = Nv12Frame::new_empty(4, 4);
  // The copy shares both planes while plain fields such as pts_us stay separate, which is checked
  // by changing b's alone.
  Nv12Frame b = a;
  b.pts_us = 7;
  EXPECT_TRUE(a.y_plane.shares_with(b.y_plane));
  EXPECT_TRUE(a.uv_plane.shares_with(b.uv_plane));
  EXPECT_EQ(a.pts_us, 0);
}

}  // namespace
}  // namespace kavri
