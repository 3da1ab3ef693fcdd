// Cryptographic random bytes from the operating system's generator, for keys, tokens and
// identifiers. Tests fix the source for the whole process with ScopedRandomOverride; that
// override is the only state this module keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace morvel_base::random {

// Fills `out` with bytes from the kernel's CSPRNG (getrandom), or from the innermost live
// ScopedRandomOverride. Never fails: if the kernel can't deliver, the program ends, as it
// does when memory runs out. Thread-safe.
void fill(std::span<std::uint8_t> out);

// Eight bytes from fill(), read as a little-endian number. Thread-safe.
std::uint64_t next_u64();

// Test seam: while it lives, every fill() and next_u64() in the process, on every thread,
// takes its bytes from this override instead of the kernel. Overrides nest: the one made
// last wins, and destroying it hands over to the previous live one (or the kernel).
//
//   const random::ScopedRandomOverride fixed(42);
//   const std::string id = uuid::new_v4();  // The same id on every run.
//
// Construct and destroy on one thread; the sources run under a process-wide lock, one
// call at a time, so they must not call fill() or next_u64() themselves.
class ScopedRandomOverride {
 public:
  using Source = std::function<void(std::span<std::uint8_t>)>;

  // SplitMix64 from `seed`: each fill() takes as many successive 64-bit outputs as it
  // needs, each written little-endian, and drops the unused bytes of the last one. So
  // next_u64() yields the SplitMix64 sequence itself.
  explicit ScopedRandomOverride(std::uint64_t seed);
  // `source` must fill the whole span it is given.
  explicit ScopedRandomOverride(Source source);
  ~ScopedRandomOverride();
  ScopedRandomOverride(const ScopedRandomOverride&) = delete;
  ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

 private:
  Source source_;  // Called only under the module's registry lock.
};

namespace platform {
// The operating system's generator, which fill() falls back on when no override is live.
// Declared here and defined by the platform part of base (base/src/system_random.cpp, on the
// kernel's getrandom), so this module stays portable and the WebAssembly build only brings
// its own definition. Fills all of `out`; never fails: if the system can't deliver, the
// program ends. Thread-safe.
void fill_from_system(std::span<std::uint8_t> out);
}  // namespace platform

}  // namespace morvel_base::random
