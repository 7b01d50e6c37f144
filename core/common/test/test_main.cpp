// The main of every test binary: isolate the network first, then run the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "private_network.h"

int main(int argc, char** argv) {
  if (auto failure = kavri::testing::enter_private_network(); !failure.empty()) {
    std::fprintf(stderr, "tests need a private network namespace (root or user namespaces): %s\n", failure.c_str());
    return EXIT_FAILURE;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
