// SHA-256 of bytes and text, in one call or in parts, and lower-case hex of any bytes.
// Owns no threads or files. The desktop build computes with OpenSSL; the WebAssembly
// build of the show core puts another implementation behind this same header, so nothing
// here may mention OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace morvel_base::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 of `bytes`. Refuses nothing. Thread-safe.
Digest digest(std::span<const std::uint8_t> bytes);
// The SHA-256 of the bytes of `text` (no encoding is applied). Thread-safe.
Digest digest(std::string_view text);
// The SHA-256 of the bytes of `text` as 64 lower-case hexadecimal characters. Thread-safe.
std::string hex(std::string_view text);
// `bytes` as lower-case hexadecimal, two characters per byte, no separators. Thread-safe.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Hashes a text handed over in parts, so a large text needn't be joined first:
//
//   sha256::Hasher hasher;
//   for (const std::string& chunk : chunks) { hasher.update(chunk); }
//   const sha256::Digest sum = hasher.finish();
//
// One Hasher belongs to one thread at a time; separate Hashers are independent.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  // A moved-from Hasher may only be destroyed or assigned to.
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  // Appends the bytes of `text` to what has been hashed so far.
  void update(std::string_view text);
  void update(std::span<const std::uint8_t> bytes);
  // The SHA-256 of everything passed to update() since construction or the last finish();
  // afterwards the Hasher starts over, empty.
  Digest finish();

 private:
  struct State;  // Defined by the implementation in the .cpp.
  std::unique_ptr<State> state_;
};

}  // namespace morvel_base::sha256
