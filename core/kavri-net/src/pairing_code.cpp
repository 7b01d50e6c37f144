#include "pairing_code.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kavri::net {

namespace {

void fill_random(unsigned char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without the system's random source no secure code can be made.
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Uniform in [0, bound), 1 <= bound <= 256: bytes at or past the largest
// multiple of `bound` are drawn again, so no index is favoured.
std::size_t random_index(std::size_t bound) {
  const unsigned limit = 256 - 256 % bound;
  for (;;) {
    unsigned char byte;
    fill_random(&byte, 1);
    if (byte < limit) return byte % bound;
  }
}

}  // namespace

std::string random_pairing_code() {
  std::string code;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) code += ' ';
    code += kPairingCodeAlphabet[random_index(kPairingCodeAlphabet.size())];
  }
  return code;
}

}  // namespace kavri::net
