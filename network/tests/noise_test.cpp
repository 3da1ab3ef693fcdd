/*
 * Drives both ends of a Noise handshake in one process, then the transport ciphers that come out
 * of it. A handshake message is the return value of write_message on one end, handed straight to
 * read_message on the other, initiator first and responder second. After that exchange split turns
 * each handshake into a send and a receive cipher, where one end's send matches the other end's
 * receive. The ciphers count their own nonces, so the order in which messages are sealed and
 * opened decides whether they match.
 */
#include "network/src/noise.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/random.h"
#include "base/src/sha256.h"

namespace morvel_network::noise {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time, so "4a6f" gives 0x4a and 0x6f. An odd last digit is dropped and
// empty text gives no bytes.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string to_hex(const Bytes& bytes) { return morvel_base::sha256::to_hex(bytes); }

// The cacophony vector for Noise_NNpsk0_25519_ChaChaPoly_SHA256: prologue "John Galt", its psk,
// both ephemerals, the handshake hash and six messages (two handshake, four transport).
constexpr std::string_view kPrologue = "4a6f686e2047616c74";
constexpr std::string_view kPsk =
    "54686973206973206d7920417573747269616e20706572737065637469766521";
constexpr std::string_view kInitiatorEphemeral =
    "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr std::string_view kResponderEphemeral =
    "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr std::string_view kHandshakeHash =
    "f4d03dc34495c95729ea6de9e1b59004b59733102488b3e24bc441e0be208eaf";
// Both fields are hex. A ciphertext is longer than its payload by the 16-byte tag, and in a
// handshake message also by the 32-byte ephemeral key in front: 16 payload bytes become 64, or 128
// digits.
struct VectorMessage {
  std::string_view payload, ciphertext;
};
// The position carries meaning: rows 0 and 1 are the handshake, and from row 2 on an even row is
// sent by the initiator and an odd one by the responder.
constexpr VectorMessage kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c794479b962b8aff8485742ac32f905ba"
     "45369e2465fb59e138a93d67a0d1266b6a54"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843d6062704d5a9c422a8e834423f8c"
     "1feada7e8d0d910a1a2cd030fb584221e3"},
    {"462e20412e20486179656b", "e632c3763d7669067383433197a3baddf146e9e70ad4b4e9e59e0f"},
    {"4361726c204d656e676572", "64c6bee32ea91c8474bb4c21d7a700109ad45af77b29764ba5eb1e"},
    {"4a65616e2d426170746973746520536179",
     "e2fa0bed0603b62d3ccac2ecabbf3fe33f3e86514909b323361626266cb2471cc8"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "0c01dc9cec1fe4ddd692e8dd32188aa351088dc91183639a53b57aa4692b5ebdef8b8ca111"},
};

// Hands out the given ephemerals, in order, to the handshakes' random draws.
class FixedEphemerals {
 public:
  explicit FixedEphemerals(std::deque<Bytes> keys)
      : keys_(std::move(keys)), override_([this](std::span<std::uint8_t> out) {
          // An ASSERT here leaves only the lambda, not the test: a draw too many or of another
          // size is recorded as a failure and the buffer stays unfilled.
          ASSERT_FALSE(keys_.empty());
          ASSERT_EQ(out.size(), keys_.front().size());
          std::copy(keys_.front().begin(), keys_.front().end(), out.begin());
          keys_.pop_front();
        }) {}

 private:
  // Declared before override_, whose lambda reaches it through this: the queue must exist before
  // the first draw and outlast the override.
  std::deque<Bytes> keys_;
  morvel_base::random::ScopedRandomOverride override_;
};

struct Pair {
  Handshake initiator;
  Handshake responder;
};

Pair make_pair(const Bytes& prologue, const Bytes& psk_i, const Bytes& psk_r) {
  auto initiator =
      Handshake::create(Role::Initiator, prologue, PresharedKey(psk_i.data(), kKeySize));
  auto responder =
      Handshake::create(Role::Responder, prologue, PresharedKey(psk_r.data(), kKeySize));
  return Pair{std::move(initiator).value(), std::move(responder).value()};
}

// Each successful call moves the cipher's own counter on by one, so the order of calls fixes the
// nonces. A failure is recorded, but the buffer is still returned.
Bytes encrypt(CipherState& cipher, const Bytes& plaintext) {
  Bytes out(plaintext.size() + kTagSize);
  const auto size = cipher.encrypt({}, plaintext, out);
  EXPECT_TRUE(size.has_value());
  return out;
}

TEST(NoiseVector, HandshakeAndTransportMatchByteForByte) {
  // Must be in place before the handshakes are made and outlive the first two messages; the queue
  // order is the order of the draws, initiator first.
  const FixedEphemerals ephemerals({from_hex(kInitiatorEphemeral), from_hex(kResponderEphemeral)});
  const Bytes psk = from_hex(kPsk);
  Pair pair = make_pair(from_hex(kPrologue), psk, psk);

  const auto first = pair.initiator.write_message(from_hex(kMessages[0].payload));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(to_hex(*first), kMessages[0].ciphertext);
  const auto first_payload = pair.responder.read_message(*first);
  ASSERT_TRUE(first_payload.has_value()) << first_payload.error();
  EXPECT_EQ(to_hex(*first_payload), kMessages[0].payload);

  const auto second = pair.responder.write_message(from_hex(kMessages[1].payload));
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(to_hex(*second), kMessages[1].ciphertext);
  const auto second_payload = pair.initiator.read_message(*second);
  ASSERT_TRUE(second_payload.has_value()) << second_payload.error();
  EXPECT_EQ(to_hex(*second_payload), kMessages[1].payload);

  // Read before split, which takes the handshake as an rvalue and uses it up.
  const std::array<std::uint8_t, kHashSize> hash = pair.initiator.hash();
  EXPECT_EQ(to_hex(Bytes(hash.begin(), hash.end())), kHandshakeHash);
  auto initiator = std::move(pair.initiator).split();
  auto responder = std::move(pair.responder).split();
  ASSERT_TRUE(initiator.has_value() && responder.has_value());

  // Transport messages alternate, initiator first.
  for (std::size_t i = 2; i < std::size(kMessages); ++i) {
    SCOPED_TRACE(i);
    // Rows 2 and 4 go from initiator to responder, rows 3 and 5 back, so each direction uses its
    // nonces 0 and 1.
    const bool from_initiator = i % 2 == 0;
    CipherState& sender = from_initiator ? initiator->send : responder->send;
    CipherState& receiver = from_initiator ? responder->receive : initiator->receive;
    const Bytes ciphertext = encrypt(sender, from_hex(kMessages[i].payload));
    EXPECT_EQ(to_hex(ciphertext), kMessages[i].ciphertext);
    Bytes plaintext(ciphertext.size() - kTagSize);
    ASSERT_TRUE(receiver.decrypt({}, ciphertext, plaintext).has_value());
    EXPECT_EQ(to_hex(plaintext), kMessages[i].payload);
  }
}

TEST(NoiseHandshake, RefusesWrongKeyOrPrologueAtTheResponder) {
  const Bytes psk(kKeySize, 7);
  const Bytes other_psk(kKeySize, 8);
  struct Case {
    std::string_view name;
    Bytes initiator_prologue, responder_prologue, responder_psk;
  };
  const Case cases[] = {
      {"other key", {1, 2}, {1, 2}, other_psk},
      {"other prologue", {1, 2}, {1, 3}, psk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto initiator =
        Handshake::create(Role::Initiator, c.initiator_prologue, PresharedKey(psk.data(), 32));
    auto responder = Handshake::create(Role::Responder, c.responder_prologue,
                                       PresharedKey(c.responder_psk.data(), 32));
    // The initiator cannot notice the mismatch, so its write succeeds. Even an empty payload
    // carries a tag, and that is what the responder finds wrong.
    const auto first = initiator->write_message({});
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(responder->read_message(*first).has_value());
    // The failed read has ended this handshake: neither writing nor splitting is possible any
    // more.
    EXPECT_FALSE(responder->write_message({}).has_value());
    EXPECT_FALSE(std::move(*responder).split().has_value());
  }
}

TEST(NoiseHandshake, EmptyPayloadsGiveFortyEightByteMessagesAndRefuseDamage) {
  const Bytes psk(kKeySize, 9);
  Pair pair = make_pair({}, psk, psk);
  auto first = pair.initiator.write_message({});
  ASSERT_TRUE(first.has_value());
  // 32 bytes of ephemeral key, no payload bytes and a 16-byte tag.
  EXPECT_EQ(first->size(), 48u);
  ASSERT_TRUE(pair.responder.read_message(*first).has_value());
  auto second = pair.responder.write_message({});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 48u);
  Bytes damaged = *second;
  // Bytes 0 to 31 are the key and 32 to 47 the tag, so this flips one bit in the tag.
  damaged[40] ^= 1;
  EXPECT_FALSE(pair.initiator.read_message(damaged).has_value());
  EXPECT_FALSE(pair.initiator.read_message(*second).has_value());  // Failed stays failed.
}

TEST(NoiseTransport, RefusesTamperedRepeatedAndShortMessages) {
  const Bytes psk(kKeySize, 3);
  Pair pair = make_pair({}, psk, psk);
  const auto first = pair.initiator.write_message({});
  ASSERT_TRUE(pair.responder.read_message(*first).has_value());
  const auto second = pair.responder.write_message({});
  ASSERT_TRUE(pair.initiator.read_message(*second).has_value());
  auto initiator = std::move(pair.initiator).split();
  auto responder = std::move(pair.responder).split();
  ASSERT_TRUE(initiator.has_value() && responder.has_value());

  const Bytes message = encrypt(initiator->send, {'h', 'i'});
  Bytes out(message.size());
  Bytes tampered = message;
  tampered[0] ^= 0x80;
  EXPECT_FALSE(responder->receive.decrypt({}, tampered, out).has_value());
  EXPECT_FALSE(responder->receive.decrypt({}, Bytes(kTagSize - 1), out).has_value());
  ASSERT_TRUE(responder->receive.decrypt({}, message, out).has_value());   // Nonce unmoved.
  EXPECT_FALSE(responder->receive.decrypt({}, message, out).has_value());  // Repeated.
}

// The forms that name their nonce give exactly the bytes of the counting forms.
TEST(NoiseTransport, NamedNoncesSealAndOpenAsTheCounterDoes) {
  const Bytes psk(kKeySize, 4);
  Pair pair = make_pair({}, psk, psk);
  const auto first = pair.initiator.write_message({});
  ASSERT_TRUE(pair.responder.read_message(*first).has_value());
  const auto second = pair.responder.write_message({});
  ASSERT_TRUE(pair.initiator.read_message(*second).has_value());
  auto initiator = std::move(pair.initiator).split();
  auto responder = std::move(pair.responder).split();
  ASSERT_TRUE(initiator.has_value() && responder.has_value());

  // Sealed as one text: 1 head byte and 3 body bytes must give what the counting form gives for
  // the same 4 bytes.
  const Bytes head{0x01};
  const Bytes body{'a', 'b', 'c'};
  std::vector<Bytes> counted;
  for (int i = 0; i < 3; ++i) {
    counted.push_back(encrypt(initiator->send, {0x01, 'a', 'b', 'c'}));
  }
  EXPECT_EQ(initiator->send.nonce(), 3u);
  for (std::uint64_t nonce = 0; nonce < 3; ++nonce) {
    SCOPED_TRACE(nonce);
    Bytes named(head.size() + body.size() + kTagSize);
    // The counter already stands at 3, yet nonces 0 to 2 can be named again; the same key, nonce
    // and text give the same 20 bytes.
    ASSERT_EQ(*initiator->send.encrypt_at(nonce, {}, head, body, named), named.size());
    EXPECT_EQ(named, counted[nonce]);
    EXPECT_EQ(*responder->receive.first_byte_unverified(nonce, {}, named), 0x01);
    std::uint8_t flag = 0;
    Bytes opened(body.size());
    ASSERT_TRUE(
        responder->receive.decrypt_at(nonce, {}, named, std::span(&flag, 1), opened).has_value());
    EXPECT_EQ(flag, 0x01);
    EXPECT_EQ(opened, body);
    // Under another nonce it is not authentic, and what was written is wiped.
    EXPECT_FALSE(responder->receive.decrypt_at(nonce + 1, {}, named, std::span(&flag, 1), opened)
                     .has_value());
    // opened still held a, b and c from the good call, so zeros here prove a wipe and not an
    // untouched buffer.
    EXPECT_EQ(opened, Bytes(body.size(), 0));
  }
  EXPECT_EQ(responder->receive.nonce(), 0u);  // The named forms leave the counter alone.
  // The sender's counter is at 3 and the receiver's at 0; without this jump the next message would
  // be tried under the wrong nonce.
  ASSERT_TRUE(responder->receive.advance(3).has_value());
  Bytes out(4);
  ASSERT_TRUE(responder->receive.decrypt({}, encrypt(initiator->send, {9}), out).has_value());
  EXPECT_EQ(out[0], 9);
}

TEST(NoiseTransport, AdvanceStopsBeforeTheReservedLastNonce) {
  const Bytes psk(kKeySize, 5);
  Pair pair = make_pair({}, psk, psk);
  const auto first = pair.initiator.write_message({});
  ASSERT_TRUE(pair.responder.read_message(*first).has_value());
  const auto second = pair.responder.write_message({});
  ASSERT_TRUE(pair.initiator.read_message(*second).has_value());
  auto initiator = std::move(pair.initiator).split();
  ASSERT_TRUE(initiator.has_value());
  CipherState& cipher = initiator->send;
  // 2^64 - 1, which Noise reserves, so kLast - 1 is the highest nonce a message may use.
  constexpr std::uint64_t kLast = ~std::uint64_t{0};
  ASSERT_EQ(cipher.nonce(), 0u);
  ASSERT_TRUE(cipher.advance(kLast - 1).has_value());
  EXPECT_EQ(cipher.nonce(), kLast - 1);
  Bytes out(1 + kTagSize);
  const Bytes one{1};
  EXPECT_TRUE(cipher.encrypt_at(kLast - 1, {}, one, {}, out).has_value());
  EXPECT_FALSE(cipher.encrypt_at(kLast, {}, one, {}, out).has_value());
  EXPECT_FALSE(cipher.first_byte_unverified(kLast, {}, out).has_value());
  // kLast - 1 plus 2 is 2^64, which would wrap to 0 and bring used nonces back. The refusal leaves
  // the counter as it was.
  EXPECT_FALSE(cipher.advance(2).has_value());
  EXPECT_EQ(cipher.nonce(), kLast - 1);
  // The counter may come to rest on kLast itself; from there the counting form has no nonce left
  // and refuses.
  ASSERT_TRUE(cipher.advance(1).has_value());
  EXPECT_FALSE(cipher.encrypt({}, one, out).has_value());
}

}  // namespace
}  // namespace morvel_network::noise
