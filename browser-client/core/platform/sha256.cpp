// The WebAssembly platform part of base/src/sha256.h: SHA-256 (FIPS 180-4) in portable C++,
// since the page offers no synchronous hash to the core.
#include "base/src/sha256.h"

#include <algorithm>
#include <cstddef>

#include "base/src/text.h"

namespace morvel_base::sha256 {
namespace {

// One word per round, picked by the round index in compress, so the order of the table is part of
// the result.
constexpr std::array<std::uint32_t, 64> kRounds = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Rotates right. `n` must stay between 1 and 31, since 0 would shift left by 32, which is
// undefined for a 32-bit word; the callers here use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The running hash. Between calls `filled` is below 64, because update compresses a block as soon
// as it is full.
struct Hasher::State {
  std::array<std::uint32_t, 8> h = kInitial;
  std::array<std::uint8_t, 64> block{};
  std::size_t filled = 0;
  // Counted in bytes, padding included once finish has begun.
  std::uint64_t total = 0;

  void compress() { compress(block.data()); }

  // One 64-byte block at `in`.
  void compress(const std::uint8_t* in) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i) {
      // Big-endian: the bytes 61 62 63 80 (hex) become 0x61626380. Each byte is widened to
      // unsigned first, so that the shift by 24 can't run into the sign bit of an int.
      w[i] = (std::uint32_t{in[4 * i]} << 24) | (std::uint32_t{in[4 * i + 1]} << 16) |
             (std::uint32_t{in[4 * i + 2]} << 8) | std::uint32_t{in[4 * i + 3]};
    }
    // Every later word mixes four earlier ones, so this loop must run upwards. The sums wrap
    // modulo 2^32, as the algorithm requires.
    for (std::size_t i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t choose = (e & f) ^ (~e & g);
      const std::uint32_t t1 = k + s1 + choose + kRounds[i] + w[i];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      // Shifts the working variables from the last to the first, so that each takes its
      // neighbour's old value; `t1`, `s0` and `majority` were computed from the old values above.
      k = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + s0 + majority;
    }
    // Added to the earlier state rather than replacing it, which chains each block to all those
    // before.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
  }

  void update(std::span<const std::uint8_t> bytes) {
    total += bytes.size();
    std::size_t at = 0;
    if (filled > 0) {  // Top up the block begun before.
      // With 60 bytes waiting and 10 coming in, 4 complete the block and the other 6 end up at the
      // start of the emptied one.
      const std::size_t taken = std::min(block.size() - filled, bytes.size());
      std::copy_n(bytes.begin(), taken, block.begin() + static_cast<std::ptrdiff_t>(filled));
      filled += taken;
      at = taken;
      if (filled < block.size()) {
        return;
      }
      compress();
      filled = 0;
    }
    // `at` never passes the size, so the subtraction can't wrap below zero.
    for (; bytes.size() - at >= block.size(); at += block.size()) {
      compress(bytes.data() + at);  // Whole blocks straight from the input.
    }
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), block.begin());
    filled = bytes.size() - at;
  }

  Digest finish() {
    // Taken before the padding, since the update calls below raise `total` too.
    const std::uint64_t bits = total * 8;
    const std::uint8_t one = 0x80;
    update({&one, 1});
    const std::uint8_t zero = 0;
    // Leaves 8 bytes for the length. "abc" gets 0x80 and 52 zeros; a message of 56 bytes has no
    // room left, so its zeros run through the end of this block and on to byte 56 of the next.
    while (filled != 56) {
      update({&zero, 1});
    }
    // Written straight into the block, most significant byte first, so the block is compressed by
    // hand afterwards.
    for (int shift = 56; shift >= 0; shift -= 8) {
      block[filled++] = static_cast<std::uint8_t>(bits >> shift);
    }
    compress();
    Digest out{};
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t j = 0; j < 4; ++j) {
        out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
      }
    }
    *this = State{};
    // The state has been reset by now, so the same hasher can take a new message.
    return out;
  }
};

Digest digest(std::span<const std::uint8_t> bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Digest digest(std::string_view text) { return digest(as_bytes(text)); }

std::string hex(std::string_view text) { return to_hex(digest(text)); }

std::string to_hex(std::span<const std::uint8_t> bytes) { return text::lower_hex(bytes); }

// A moved-from hasher has no state, so it must be assigned a new one before update or finish.
Hasher::Hasher() : state_(std::make_unique<State>()) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view text) { state_->update(as_bytes(text)); }
void Hasher::update(std::span<const std::uint8_t> bytes) { state_->update(bytes); }
Digest Hasher::finish() { return state_->finish(); }

}  // namespace morvel_base::sha256
