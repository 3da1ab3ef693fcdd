// The WebAssembly platform part's definition of random::platform::fill_from_system: the
// page's random bytes.
#include "base/src/random.h"

#include "browser-client/core/platform/page.h"

namespace morvel_base::random::platform {

void fill_from_system(std::span<std::uint8_t> out) {
  if (!out.empty()) {
    morvel_page_random(out.data(), out.size());
  }
}

}  // namespace morvel_base::random::platform
