// The kernel's side of base/src/random.h: the desktop platform part's definition of
// random::platform::fill_from_system.
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/src/random.h"

namespace morvel_base::random::platform {

void fill_from_system(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // One call returns at most 32 MiB - 1 bytes, and a signal may cut a large request short.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::fprintf(stderr, "random: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace morvel_base::random::platform
