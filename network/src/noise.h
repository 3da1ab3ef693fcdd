// The Noise protocol "Noise_NNpsk0_25519_ChaChaPoly_SHA256" on OpenSSL primitives: the
// handshake state of the NNpsk0 pattern and the cipher states it splits into. Owns no
// sockets or threads; keys are wiped when their holders go. Ephemeral keys come from
// base/src/random.h, so a test override fixes them.
//
//   Handshake initiator = TRY(Handshake::create(Role::Initiator, prologue, psk));
//   const std::vector<std::uint8_t> first = TRY(initiator.write_message({}));
//   ... send `first`, receive `second` ...
//   TRY(initiator.read_message(second));
//   Transport transport = TRY(std::move(initiator).split());
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/src/result.h"

namespace morvel_network::noise {

using morvel_base::Result;

inline constexpr std::string_view kProtocolName = "Noise_NNpsk0_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kHashSize = 32;
// The largest Noise message the framework allows.
inline constexpr std::size_t kMaxMessage = 65535;

using PresharedKey = std::span<const std::uint8_t, kKeySize>;

enum class Role { Initiator, Responder };

// One direction of a Noise transport: a ChaCha20-Poly1305 key and its 64-bit nonce counter.
// Move-only; one thread at a time.
class CipherState {
 public:
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;
  ~CipherState();
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;

  // Encrypts `plaintext` with associated data `ad` under the next nonce into `out`, which
  // must hold plaintext.size() + kTagSize bytes; returns that size. Fails (neutrally) when
  // the nonces are used up or OpenSSL refuses; the nonce moves on only on success.
  Result<std::size_t> encrypt(std::span<const std::uint8_t> ad,
                              std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // The same for the plaintext `head` followed by `body`, without joining them first.
  Result<std::size_t> encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> head,
                              std::span<const std::uint8_t> body, std::span<std::uint8_t> out);
  // Decrypts `ciphertext` (at least kTagSize bytes) under the next nonce into `out`, which
  // must hold ciphertext.size() - kTagSize bytes; returns that size. A message that is not
  // authentic fails (neutrally), leaves the nonce where it was and `out` wiped.
  Result<std::size_t> decrypt(std::span<const std::uint8_t> ad,
                              std::span<const std::uint8_t> ciphertext,
                              std::span<std::uint8_t> out);
  // The same, with the plaintext's first head.size() bytes put in `head` and the rest in
  // `body`; the two must together be exactly ciphertext.size() - kTagSize bytes.
  Result<void> decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                       std::span<std::uint8_t> head, std::span<std::uint8_t> body);

  // The forms below let one message's many frames be sealed or opened side by side: each
  // names its nonce and leaves the counter alone, and each call sets up its own OpenSSL
  // context, so several threads may run them on one state at once (but not beside the forms
  // above, advance() or a move).

  // The nonce the next encrypt() or decrypt() uses.
  std::uint64_t nonce() const;
  // Moves the nonce on by `count`, past nonces used with the forms below. Fails (neutrally)
  // when that would reach the reserved last nonce; the nonce stays where it was then.
  Result<void> advance(std::uint64_t count);
  // encrypt() of `head` followed by `body` under `nonce`.
  Result<std::size_t> encrypt_at(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                 std::span<const std::uint8_t> head,
                                 std::span<const std::uint8_t> body,
                                 std::span<std::uint8_t> out) const;
  // decrypt() into `head` and `body` under `nonce`.
  Result<void> decrypt_at(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                          std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> head,
                          std::span<std::uint8_t> body) const;
  // The first plaintext byte of `ciphertext` under `nonce`, NOT authenticated: it may only
  // decide how much more to read, and means nothing until decrypt_at() of the same ciphertext
  // passes (then it is the byte that call gives). Fails (neutrally) on a ciphertext without
  // plaintext or a nonce out of range. Uses this state's own context: one thread at a time,
  // which may run it beside the *_at forms on other threads.
  Result<std::uint8_t> first_byte_unverified(std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                             std::span<const std::uint8_t> ciphertext);

 private:
  friend class SymmetricState;
  struct Context;
  explicit CipherState(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

// The two cipher states of a finished handshake, seen from one end.
struct Transport {
  CipherState send;
  CipherState receive;
};

class SymmetricState;

// The NNpsk0 handshake: message 1 (initiator to responder) carries psk and e, message 2
// (responder to initiator) e and ee. Move-only; one thread at a time.
class Handshake {
 public:
  // Starts a handshake with `prologue` mixed in and `psk` at position 0. Fails only when
  // OpenSSL cannot be set up.
  static Result<Handshake> create(Role role, std::span<const std::uint8_t> prologue,
                                  PresharedKey psk);
  Handshake(Handshake&&) noexcept;
  Handshake& operator=(Handshake&&) noexcept;
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  // Writes this end's next message with `payload` (at most kMaxMessage - 48 bytes).
  // Fails when it is not this end's turn or a primitive fails.
  Result<std::vector<std::uint8_t>> write_message(std::span<const std::uint8_t> payload);
  // Reads the other end's next message and returns its payload. Fails when it is not the
  // other end's turn, the message is too short, or it does not decrypt (wrong key or
  // prologue, damaged or foreign data). A failed handshake cannot be continued.
  Result<std::vector<std::uint8_t>> read_message(std::span<const std::uint8_t> message);
  // Whether both messages have passed.
  bool finished() const;
  // The handshake hash h; after the last message it identifies the session.
  std::array<std::uint8_t, kHashSize> hash() const;
  // Splits a finished handshake into this end's transport. Fails when not finished.
  Result<Transport> split() &&;

 private:
  Handshake(Role role, std::unique_ptr<SymmetricState> symmetric);
  Result<void> take_remote_ephemeral(std::span<const std::uint8_t> message);

  Role role_;
  int step_ = 0;  // Messages done: 0, 1 or 2.
  bool failed_ = false;
  std::unique_ptr<SymmetricState> symmetric_;
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

}  // namespace morvel_network::noise
