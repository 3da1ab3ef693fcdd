/*
 * Runs a two-message handshake over a preshared key and fresh X25519 keys, then yields two
 * ChaCha20-Poly1305 cipher states for the traffic after it. The initiator writes and the responder
 * reads, then the other way round, and only then may each side split. Handshake checks the turns
 * and exchanges the public keys, while SymmetricState folds what was sent into a running hash and
 * a chaining key from which the cipher keys come. Both sides must mix the same inputs in the same
 * order, or the next tag does not verify. Sealing and opening go through the free functions seal
 * and open; a CipherState adds the key and the nonce counter.
 */
#include "network/src/noise.h"

#include <optional>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/src/random.h"
#include "base/src/sha256.h"

namespace morvel_network::noise {
namespace {

using morvel_base::Error;
using Bytes = std::span<const std::uint8_t>;
using Key = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;

constexpr std::size_t kDhSize = 32;
// The last nonce value is reserved by the framework; reaching it ends the cipher state.
constexpr std::uint64_t kNonceLimit = ~std::uint64_t{0};

// A key that wipes itself when it goes.
struct SecretKey {
  Key bytes{};
  SecretKey() = default;
  // Copies the whole of `from` without a bound of its own, so it must be at most kKeySize bytes; a
  // shorter one leaves the rest zero.
  explicit SecretKey(Bytes from) { std::copy(from.begin(), from.end(), bytes.begin()); }
  // Declaring these copies leaves the type without a move: std::move copies the bytes too, and the
  // source still wipes its own when it goes.
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Also the answer to an exhausted nonce or a buffer that is too small, so the text does not tell a
// caller which it was.
Error primitive_failed() { return Error("Versleuteling mislukt"); }

Result<Hash> hmac(Bytes key, Bytes data) {
  Hash out{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &size) == nullptr ||
      size != out.size()) {
    return primitive_failed();
  }
  return out;
}

// HKDF of the framework with HMAC-SHA256: two or three outputs of 32 bytes.
struct HkdfOutputs {
  // `third` stays zero unless three outputs were asked for.
  SecretKey first;
  SecretKey second;
  SecretKey third;
};

// The chaining key and the input give a temporary key, and each output is an HMAC under it over
// the previous output followed by a counter byte. The first has no previous output, so it covers
// the single byte 0x01.
Result<HkdfOutputs> hkdf(Bytes chaining_key, Bytes input, int outputs) {
  const Hash temp = TRY(hmac(chaining_key, input));
  const SecretKey temp_key(temp);
  HkdfOutputs result;
  std::array<std::uint8_t, kHashSize + 1> block{};
  block[0] = 0x01;
  const Hash first = TRY(hmac(temp_key.bytes, Bytes(block.data(), 1)));
  result.first = SecretKey(first);
  // From here the block is the previous output in its first kHashSize bytes and the counter in the
  // last, which overwrites the 0x01 at the front.
  std::copy(first.begin(), first.end(), block.begin());
  block[kHashSize] = 0x02;
  const Hash second = TRY(hmac(temp_key.bytes, block));
  result.second = SecretKey(second);
  if (outputs == 3) {
    std::copy(second.begin(), second.end(), block.begin());
    block[kHashSize] = 0x03;
    const Hash third = TRY(hmac(temp_key.bytes, block));
    result.third = SecretKey(third);
  }
  // The block still holds a copy of an output that serves as key material.
  OPENSSL_cleanse(block.data(), block.size());
  return result;
}

// A fresh X25519 key pair whose private half comes from the random source.
struct Ephemeral {
  Pkey key;
  std::array<std::uint8_t, kDhSize> public_key{};
};

// OpenSSL derives the public half from the random private bytes. The key object keeps its own copy
// of these, so `secret` can wipe itself on return.
Result<Ephemeral> generate_ephemeral() {
  SecretKey secret;
  morvel_base::random::fill(secret.bytes);
  Ephemeral ephemeral;
  ephemeral.key.reset(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.bytes.data(), kDhSize));
  // Goes in as the room available and comes back as the bytes written, hence the check afterwards.
  std::size_t size = kDhSize;
  if (!ephemeral.key ||
      EVP_PKEY_get_raw_public_key(ephemeral.key.get(), ephemeral.public_key.data(), &size) != 1 ||
      size != kDhSize) {
    return primitive_failed();
  }
  return ephemeral;
}

// X25519 of our key and their public key. OpenSSL refuses an all-zero result, so a peer
// that sends a low-order point fails here.
Result<SecretKey> diffie_hellman(EVP_PKEY* own, Bytes remote) {
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), kDhSize));
  const PkeyCtx context(EVP_PKEY_CTX_new(own, nullptr));
  SecretKey shared;
  std::size_t size = kDhSize;
  if (!peer || !context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(context.get(), shared.bytes.data(), &size) != 1 || size != kDhSize) {
    return primitive_failed();
  }
  return shared;
}

// ChaCha20-Poly1305 fetched from the provider once: handing a context the built-in
// description instead fetches it again at every frame. Never freed; it is the same for the
// whole run.
const EVP_CIPHER* chacha20_poly1305() {
  static const EVP_CIPHER* const fetched = [] {
    // If the fetch fails, the built-in description still works, only without the saving. The
    // static's initialiser runs once even when several threads arrive together.
    const EVP_CIPHER* found = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    return found != nullptr ? found : EVP_chacha20_poly1305();
  }();
  return fetched;
}

// Sets up one ChaCha20-Poly1305 operation on `cipher` under `nonce` (32 zero bits, then the
// counter little-endian) with `ad` fed in.
bool begin(EVP_CIPHER_CTX* cipher, const Key& key, std::uint64_t nonce, int encrypting, Bytes ad) {
  // The first four bytes stay zero. Nonce 258 (0x0102), for example, gives iv[4] = 2 and iv[5] =
  // 1, with the rest zero.
  std::array<std::uint8_t, 12> iv{};
  for (std::size_t i = 0; i < 8; ++i) {
    iv[4 + i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  }
  int written = 0;
  // Key and nonce are set anew at each call, so a context left halfway by an earlier failure or a
  // one-byte peek does not affect the next operation.
  return EVP_CipherInit_ex(cipher, chacha20_poly1305(), nullptr, key.data(), iv.data(),
                           encrypting) == 1 &&
         (ad.empty() ||
          EVP_CipherUpdate(cipher, nullptr, &written, ad.data(), static_cast<int>(ad.size())) == 1);
}

// Encrypts `head` and `body` as one continuous plaintext, so a caller need not join them first,
// and puts the tag right behind. A head of 2 and a body of 10 bytes fill out[0..11], with the tag
// from out[12]. The result is the bytes written, which may be less than `out` holds.
Result<std::size_t> seal(EVP_CIPHER_CTX* cipher, const Key& key, std::uint64_t nonce, Bytes ad,
                         Bytes head, Bytes body, std::span<std::uint8_t> out) {
  const std::size_t plain_size = head.size() + body.size();
  if (nonce >= kNonceLimit || out.size() < plain_size + kTagSize || plain_size > kMaxMessage) {
    return primitive_failed();
  }
  int written = 0;
  int body_written = 0;
  int final_written = 0;
  if (!begin(cipher, key, nonce, 1, ad) ||
      (!head.empty() && EVP_CipherUpdate(cipher, out.data(), &written, head.data(),
                                         static_cast<int>(head.size())) != 1) ||
      (!body.empty() && EVP_CipherUpdate(cipher, out.data() + head.size(), &body_written,
                                         body.data(), static_cast<int>(body.size())) != 1) ||
      EVP_CipherFinal_ex(cipher, out.data() + plain_size, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain_size) != 1) {
    return primitive_failed();
  }
  return plain_size + kTagSize;
}

// The reverse of seal, where the plaintext may be divided over `head` and `body` at any point,
// since the cipher sees one stream. Together they must be exactly the ciphertext less its tag. A
// wrong size, a spent nonce and a bad tag all give the same error.
Result<void> open(EVP_CIPHER_CTX* cipher, const Key& key, std::uint64_t nonce, Bytes ad,
                  Bytes ciphertext, std::span<std::uint8_t> head, std::span<std::uint8_t> body) {
  if (nonce >= kNonceLimit || ciphertext.size() < kTagSize || ciphertext.size() > kMaxMessage ||
      head.size() + body.size() != ciphertext.size() - kTagSize) {
    return Error("Bericht niet authentiek");
  }
  const std::size_t size = ciphertext.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(ciphertext.begin() + static_cast<std::ptrdiff_t>(size), ciphertext.end(), tag.begin());
  int written = 0;
  int final_written = 0;
  // The expected tag has to be set before the final call, which does the comparison. That call
  // yields no more plaintext for this cipher, so `tag` can serve as its output buffer.
  const bool authentic =
      begin(cipher, key, nonce, 0, ad) &&
      (head.empty() || EVP_CipherUpdate(cipher, head.data(), &written, ciphertext.data(),
                                        static_cast<int>(head.size())) == 1) &&
      (body.empty() ||
       EVP_CipherUpdate(cipher, body.data(), &written, ciphertext.data() + head.size(),
                        static_cast<int>(body.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_CipherFinal_ex(cipher, tag.data(), &final_written) == 1;
  // The plaintext was written out before the tag was checked, so it is wiped to keep
  // unauthenticated bytes from being used.
  if (!authentic) {
    OPENSSL_cleanse(head.data(), head.size());
    OPENSSL_cleanse(body.data(), body.size());
    return Error("Bericht niet authentiek");
  }
  return {};
}

}  // namespace

// The nonce is the next one to use and never exceeds kNonceLimit. The OpenSSL context is reused
// from message to message, so calls that use it must not overlap.
struct CipherState::Context {
  CipherCtx cipher;
  SecretKey key;
  std::uint64_t nonce = 0;
};

CipherState::CipherState(std::unique_ptr<Context> context) : context_(std::move(context)) {}
// A moved-from state has no context left, and its other methods would dereference null.
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;
CipherState::~CipherState() = default;

Result<std::size_t> CipherState::encrypt(Bytes ad, Bytes plaintext, std::span<std::uint8_t> out) {
  return encrypt(ad, plaintext, Bytes(), out);
}

Result<std::size_t> CipherState::encrypt(Bytes ad, Bytes head, Bytes body,
                                         std::span<std::uint8_t> out) {
  Context& c = *context_;
  // On failure TRY returns before the counter moves, so it advances only for a message that was
  // sealed.
  const std::size_t sealed = TRY(seal(c.cipher.get(), c.key.bytes, c.nonce, ad, head, body, out));
  ++c.nonce;
  return sealed;
}

// Accepts an `out` larger than needed and narrows it, because open insists on an exact size.
// Returns the plaintext's length, which is 0 for a ciphertext that is only a tag.
Result<std::size_t> CipherState::decrypt(Bytes ad, Bytes ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < kTagSize || out.size() < ciphertext.size() - kTagSize) {
    return Error("Bericht niet authentiek");
  }
  const std::size_t size = ciphertext.size() - kTagSize;
  TRY(decrypt(ad, ciphertext, out.first(size), std::span<std::uint8_t>()));
  return size;
}

Result<void> CipherState::decrypt(Bytes ad, Bytes ciphertext, std::span<std::uint8_t> head,
                                  std::span<std::uint8_t> body) {
  Context& c = *context_;
  // A message that fails to open leaves the counter where it was, so the genuine message for this
  // nonce can still be opened afterwards.
  TRY(open(c.cipher.get(), c.key.bytes, c.nonce, ad, ciphertext, head, body));
  ++c.nonce;
  return {};
}

std::uint64_t CipherState::nonce() const { return context_->nonce; }

Result<void> CipherState::advance(std::uint64_t count) {
  Context& c = *context_;
  // Compared by subtraction because the sum could wrap round. With the counter 3 below the limit,
  // a count of 3 is accepted and 4 refused; at the limit itself seal and open refuse.
  if (count > kNonceLimit - c.nonce) {
    return primitive_failed();
  }
  c.nonce += count;
  return {};
}

// Uses a context of its own and leaves the counter alone, which is why it can be const. The caller
// must never seal two messages under one nonce, and that includes the nonces the counter hands
// out.
Result<std::size_t> CipherState::encrypt_at(std::uint64_t nonce, Bytes ad, Bytes head, Bytes body,
                                            std::span<std::uint8_t> out) const {
  const CipherCtx cipher(EVP_CIPHER_CTX_new());
  if (!cipher) {
    return primitive_failed();
  }
  return seal(cipher.get(), context_->key.bytes, nonce, ad, head, body, out);
}

// Keeps no record of the nonces it has opened: the same message opens again, so spotting repeats
// is up to the caller.
Result<void> CipherState::decrypt_at(std::uint64_t nonce, Bytes ad, Bytes ciphertext,
                                     std::span<std::uint8_t> head,
                                     std::span<std::uint8_t> body) const {
  const CipherCtx cipher(EVP_CIPHER_CTX_new());
  if (!cipher) {
    return Error("Bericht niet authentiek");
  }
  return open(cipher.get(), context_->key.bytes, nonce, ad, ciphertext, head, body);
}

// Needs at least one byte besides the tag. Works on the shared context without moving the counter,
// so it must not overlap encrypt or decrypt. The byte is only a hint until the whole message has
// been opened.
Result<std::uint8_t> CipherState::first_byte_unverified(std::uint64_t nonce, Bytes ad,
                                                        Bytes ciphertext) {
  // ChaCha20 is a stream cipher: the first byte decrypts without the rest or the tag.
  EVP_CIPHER_CTX* cipher = context_->cipher.get();
  std::uint8_t first = 0;
  int written = 0;
  if (nonce >= kNonceLimit || ciphertext.size() <= kTagSize ||
      !begin(cipher, context_->key.bytes, nonce, 0, ad) ||
      EVP_CipherUpdate(cipher, &first, &written, ciphertext.data(), 1) != 1 || written != 1) {
    return primitive_failed();
  }
  return first;
}

// The symmetric state of the framework: chaining key, handshake hash and the cipher state
// that MixKey sets.
class SymmetricState {
 public:
  explicit SymmetricState(Bytes prologue) {
    // The protocol name is longer than a hash, so h starts as its hash.
    hash_ = morvel_base::sha256::digest(kProtocolName);
    chaining_key_ = SecretKey(hash_);
    // Mixed in even when empty, as this still changes the hash. Sides with different prologues
    // fail at the first tag.
    mix_hash(prologue);
  }

  // The new hash is SHA-256 of the old hash followed by `data`, so it depends on the order of all
  // that went before.
  void mix_hash(Bytes data) {
    morvel_base::sha256::Hasher hasher;
    hasher.update(hash_);
    hasher.update(data);
    hash_ = hasher.finish();
  }

  Result<void> mix_key(Bytes input) {
    const HkdfOutputs outputs = TRY(hkdf(chaining_key_.bytes, input, 2));
    chaining_key_ = outputs.first;
    // The new cipher starts at nonce 0, which does not repeat a nonce because its key is new too.
    TRY(set_key(outputs.second));
    return {};
  }

  Result<void> mix_key_and_hash(Bytes input) {
    const HkdfOutputs outputs = TRY(hkdf(chaining_key_.bytes, input, 3));
    chaining_key_ = outputs.first;
    // The middle output goes into the hash and the third becomes the key, unlike mix_key, where
    // the second is the key.
    mix_hash(outputs.second.bytes);
    TRY(set_key(outputs.third));
    return {};
  }

  // Appends the encrypted `plaintext` (or the plaintext itself while there is no key yet).
  Result<void> encrypt_and_hash(Bytes plaintext, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    if (!cipher_) {
      out.insert(out.end(), plaintext.begin(), plaintext.end());
    } else {
      out.resize(start + plaintext.size() + kTagSize);
      // The hash up to here is the associated data, which ties the payload to everything mixed
      // before it.
      TRY(cipher_->encrypt(hash_, plaintext, std::span(out).subspan(start)));
    }
    // Only the appended part is mixed, since a public key already in `out` has been mixed by the
    // caller. It is the ciphertext that counts, the form both sides have.
    mix_hash(Bytes(out).subspan(start));
    return {};
  }

  Result<std::vector<std::uint8_t>> decrypt_and_hash(Bytes ciphertext) {
    std::vector<std::uint8_t> plaintext;
    if (!cipher_) {
      plaintext.assign(ciphertext.begin(), ciphertext.end());
    } else {
      if (ciphertext.size() < kTagSize) {
        return Error("Bericht niet authentiek");
      }
      plaintext.resize(ciphertext.size() - kTagSize);
      TRY(cipher_->decrypt(hash_, ciphertext, plaintext));
    }
    // Comes after the decryption, which needs the hash as the sender had it before this
    // ciphertext.
    mix_hash(ciphertext);
    return plaintext;
  }

  // Derives both keys from the final chaining key with an empty input. The order of the pair is
  // the same on both sides; Handshake::split assigns the directions.
  Result<std::pair<CipherState, CipherState>> split() {
    const HkdfOutputs outputs = TRY(hkdf(chaining_key_.bytes, Bytes(), 2));
    CipherState first = TRY(make_cipher(outputs.first));
    CipherState second = TRY(make_cipher(outputs.second));
    return std::pair<CipherState, CipherState>(std::move(first), std::move(second));
  }

  const Hash& hash() const { return hash_; }

 private:
  static Result<CipherState> make_cipher(const SecretKey& key) {
    auto context = std::make_unique<CipherState::Context>();
    context->cipher.reset(EVP_CIPHER_CTX_new());
    if (!context->cipher) {
      return primitive_failed();
    }
    context->key = key;
    return CipherState(std::move(context));
  }

  Result<void> set_key(const SecretKey& key) {
    CipherState cipher = TRY(make_cipher(key));
    cipher_.emplace(std::move(cipher));
    return {};
  }

  SecretKey chaining_key_;
  Hash hash_{};
  std::optional<CipherState> cipher_;
};

// `local` is filled by write_message and `remote` by read_message. In the second message each side
// has both, as the Diffie-Hellman step requires.
struct Handshake::Keys {
  SecretKey psk;
  Ephemeral local;
  std::array<std::uint8_t, kDhSize> remote{};
};

Result<Handshake> Handshake::create(Role role, Bytes prologue, PresharedKey psk) {
  Handshake handshake(role, std::make_unique<SymmetricState>(prologue));
  handshake.keys_->psk = SecretKey(psk);
  return handshake;
}

Handshake::Handshake(Role role, std::unique_ptr<SymmetricState> symmetric)
    : role_(role), symmetric_(std::move(symmetric)), keys_(std::make_unique<Keys>()) {}
Handshake::Handshake(Handshake&&) noexcept = default;
Handshake& Handshake::operator=(Handshake&&) noexcept = default;
Handshake::~Handshake() = default;

bool Handshake::finished() const { return step_ == 2 && !failed_; }

// Both sides have the same value once the second message has been written and read.
std::array<std::uint8_t, kHashSize> Handshake::hash() const { return symmetric_->hash(); }

Result<std::vector<std::uint8_t>> Handshake::write_message(Bytes payload) {
  // The initiator writes at step 0 and the responder at step 1. At step 2 the comparison holds for
  // the responder again, so the separate check on step_ is what stops a third message.
  const bool our_turn = (role_ == Role::Initiator) == (step_ == 0);
  if (failed_ || step_ >= 2 || !our_turn || payload.size() > kMaxMessage - kDhSize - kTagSize) {
    return Error("Handdruk niet op zijn beurt");
  }
  // An early return would leave the keys and hash half mixed, and the handshake could not go on
  // from there. A call out of turn is refused above this line and does no such harm.
  failed_ = true;  // Until this message is complete.
  std::vector<std::uint8_t> message;
  message.reserve(kDhSize + payload.size() + kTagSize);
  // The preshared key comes before anything else, so even the first payload is encrypted.
  if (step_ == 0) {
    TRY(symmetric_->mix_key_and_hash(keys_->psk.bytes));
  }
  Ephemeral ephemeral = TRY(generate_ephemeral());
  keys_->local = std::move(ephemeral);
  message.insert(message.end(), keys_->local.public_key.begin(), keys_->local.public_key.end());
  symmetric_->mix_hash(keys_->local.public_key);
  // The public key goes into the chaining key as well as the hash. The preshared key alone would
  // give the same cipher key, at nonce 0, in each handshake with the same prologue; the fresh key
  // makes it differ.
  TRY(symmetric_->mix_key(keys_->local.public_key));
  // The peer's public key is known only from the second message on, so the first payload rests on
  // the preshared key and the public key alone.
  if (step_ == 1) {
    const SecretKey shared = TRY(diffie_hellman(keys_->local.key.get(), keys_->remote));
    TRY(symmetric_->mix_key(shared.bytes));
  }
  TRY(symmetric_->encrypt_and_hash(payload, message));
  failed_ = false;
  ++step_;
  return message;
}

Result<std::vector<std::uint8_t>> Handshake::read_message(Bytes message) {
  const bool their_turn = (role_ == Role::Responder) == (step_ == 0);
  if (failed_ || step_ >= 2 || !their_turn) {
    return Error("Handdruk niet op zijn beurt");
  }
  failed_ = true;  // A handshake that saw a bad message stays failed.
  // The shortest message is a public key and the tag of an empty payload, as payloads are
  // encrypted from the first message.
  if (message.size() < kDhSize + kTagSize || message.size() > kMaxMessage) {
    return Error("Bericht niet authentiek");
  }
  if (step_ == 0) {
    TRY(symmetric_->mix_key_and_hash(keys_->psk.bytes));
  }
  TRY(take_remote_ephemeral(message));
  // This side wrote the first message, so its local key exists. The mixing order mirrors
  // write_message and must change together with it.
  if (step_ == 1) {
    const SecretKey shared = TRY(diffie_hellman(keys_->local.key.get(), keys_->remote));
    TRY(symmetric_->mix_key(shared.bytes));
  }
  std::vector<std::uint8_t> payload = TRY(symmetric_->decrypt_and_hash(message.subspan(kDhSize)));
  failed_ = false;
  ++step_;
  return payload;
}

// Reads kDhSize bytes unchecked; read_message has verified the length before.
Result<void> Handshake::take_remote_ephemeral(Bytes message) {
  std::copy(message.begin(), message.begin() + kDhSize, keys_->remote.begin());
  symmetric_->mix_hash(keys_->remote);
  TRY(symmetric_->mix_key(keys_->remote));
  return {};
}

Result<Transport> Handshake::split() && {
  if (!finished()) {
    return Error("Handdruk niet voltooid");
  }
  auto ciphers = TRY(symmetric_->split());
  // The two roles take the pair in opposite order, so the cipher one side has in the first place
  // is the one the other has in the second.
  if (role_ == Role::Initiator) {
    return Transport{std::move(ciphers.first), std::move(ciphers.second)};
  }
  return Transport{std::move(ciphers.second), std::move(ciphers.first)};
}

}  // namespace morvel_network::noise
