/*
 * Checks each layout that report() gives, the one-line form, both Result kinds, how a kind
 * survives context(), and the text of os_error_text.
 */
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kavri {
namespace {

TEST(ErrorReport, LayoutByNumberOfCauses) {
  struct Case {
    Error error;
    std::string expected;
  };
  // There is one case per layout: no cause, a single unnumbered cause, numbered causes, a
  // multi-line single cause, and a multi-line cause under numbering whose second line starts at
  // column seven.
  const Case cases[] = {
      {Error("plain"), "plain"},
      {Error("root").context("outer"), "outer\n\nCaused by:\n    root"},
      {Error("root").context("middle").context("outer"),
       "outer\n\nCaused by:\n    0: middle\n    1: root"},
      {Error("line one\nline two").context("outer"),
       "outer\n\nCaused by:\n    line one\n    line two"},
      {Error("a\nb").context("mid").context("outer"),
       "outer\n\nCaused by:\n    0: mid\n    1: a\n       b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.report(), c.expected);
  }
}

TEST(ErrorInOneLine, TheMessageThenEachCauseOutermostFirst) {
  EXPECT_EQ(Error("plain").in_one_line(), "plain");
  EXPECT_EQ(Error("root").context("middle").context("outer").in_one_line(), "outer: middle: root");
}

TEST(Result, HoldsValueOrError) {
  // A Result is built straight from an int, with no wrapping.
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  // A default-constructed Result<void> means success.
  Result<void> done;
  EXPECT_TRUE(done.ok());
}

TEST(ErrorKind, OtherUnlessGivenAndKeptThroughContext) {
  EXPECT_EQ(Error("plain").kind(), ErrorKind::kOther);
  EXPECT_EQ(Error("root").context("outer").kind(), ErrorKind::kOther);
  const Error limited(ErrorKind::kLimitReached, "used up");
  EXPECT_EQ(limited.kind(), ErrorKind::kLimitReached);
  EXPECT_EQ(limited.message(), "used up");
  const Error wrapped = limited.context("outer");
  EXPECT_EQ(wrapped.kind(), ErrorKind::kLimitReached);
  // The kind is kept through context(), but report() shows only the messages.
  EXPECT_EQ(wrapped.report(), "outer\n\nCaused by:\n    used up");
}

TEST(OsErrorText, StrerrorThenTheNumber) {
  // These expectations hold only where strerror gives these texts and errno uses these numbers, as
  // on Linux with glibc.
  EXPECT_EQ(os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(os_error_text(EPIPE), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace kavri
