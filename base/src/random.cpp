#include "base/src/random.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace morvel_base::random {
namespace {

// The live overrides, oldest first; the last one answers. The only mutable
// state of this module, and the test seam it exists for.
struct Registry {
  std::mutex mutex;
  std::vector<ScopedRandomOverride::Source*> sources;  // Guarded by `mutex`.
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// One SplitMix64 step (Steele, Lea and Flood, 2014), as in Java's SplittableRandom.
std::uint64_t split_mix_next(std::uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void fill(std::span<std::uint8_t> out) {
  if (out.empty()) {
    return;
  }
  {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (!r.sources.empty()) {
      (*r.sources.back())(out);
      return;
    }
  }
  platform::fill_from_system(out);
}

std::uint64_t next_u64() {
  std::uint8_t bytes[8];
  fill(bytes);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

ScopedRandomOverride::ScopedRandomOverride(std::uint64_t seed)
    : ScopedRandomOverride(Source([state = seed](std::span<std::uint8_t> out) mutable {
        std::size_t done = 0;
        while (done < out.size()) {
          std::uint64_t word = split_mix_next(state);
          const std::size_t take = std::min<std::size_t>(8, out.size() - done);
          for (std::size_t i = 0; i < take; ++i) {
            out[done + i] = static_cast<std::uint8_t>(word);
            word >>= 8;
          }
          done += take;
        }
      })) {}

ScopedRandomOverride::ScopedRandomOverride(Source source) : source_(std::move(source)) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.sources.push_back(&source_);
}

ScopedRandomOverride::~ScopedRandomOverride() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  // Normally the last entry; searching keeps the rest intact if a test ends them out of order.
  const auto found = std::find(r.sources.rbegin(), r.sources.rend(), &source_);
  if (found != r.sources.rend()) {
    r.sources.erase(std::next(found).base());
  }
}

}  // namespace morvel_base::random
