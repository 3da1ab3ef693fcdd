/*
 * Builds connected test ends over real loopback TCP, so a test can drive a Wire against a second
 * Wire or against a peer it controls message by message. A stream pair comes first, then a
 * handshake over it. Both sides block on each other during that handshake, so one runs on its own
 * thread and is joined before the result is returned. The hand-played side keeps its stream and
 * the transport ciphers from the handshake together, since every later message depends on both.
 * Failed steps are recorded as test failures.
 */
#include "network/tests/wire_fixture.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <iterator>
#include <utility>

#include <gtest/gtest.h>

namespace morvel_network::wire::testing {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> prologue_bytes() {
  return {reinterpret_cast<const std::uint8_t*>(kTestPrologue.data()), kTestPrologue.size()};
}

}  // namespace

Bytes key_of(std::uint8_t fill) { return Bytes(kKeySize, fill); }
// Reads kKeySize bytes from the start of `bytes`, so a shorter vector would be read past its end;
// key_of gives exactly that size.
Key as_key(const Bytes& bytes) { return Key(bytes.data(), kKeySize); }

StreamPair stream_pair() {
  // Port 0 lets the system pick a free port. One thread is enough here: the kernel completes the
  // dial from the listen queue before accept() is called.
  auto listener = tcp::Listener::bind_loopback(0);
  EXPECT_TRUE(listener.has_value());
  auto dialled = tcp::connect("127.0.0.1", listener->port(), 1000ms);
  EXPECT_TRUE(dialled.has_value());
  auto accepted = listener->accept();
  EXPECT_TRUE(accepted.has_value());
  return StreamPair{std::move(dialled).value(), std::move(accepted->stream)};
}

Ends handshake(const Bytes& initiator_key, const Bytes& responder_key,
               std::string_view initiator_prologue, std::string_view responder_prologue,
               std::chrono::steady_clock::duration deadline) {
  StreamPair pair = stream_pair();
  // Run one after the other, the first end would wait for a message the second had not yet sent.
  // The lambda borrows locals, so get() must return before they go.
  auto responder = std::async(std::launch::async, [&] {
    return Wire::connect_domain(std::move(pair.accepted), as_key(responder_key), Role::Responder,
                                responder_prologue, deadline);
  });
  Result<Wire> initiator = Wire::connect_domain(std::move(pair.dialled), as_key(initiator_key),
                                                Role::Initiator, initiator_prologue, deadline);
  return Ends{std::move(initiator), responder.get()};
}

WirePair wire_pair(std::chrono::steady_clock::duration deadline) {
  const Bytes key = key_of(0x42);
  Ends ends = handshake(key, key, kTestPrologue, kTestPrologue, deadline);
  EXPECT_TRUE(ends.initiator.has_value());
  EXPECT_TRUE(ends.responder.has_value());
  return WirePair{std::move(ends.initiator).value(), std::move(ends.responder).value()};
}

RawEnd RawEnd::handshake(tcp::Stream stream, Role role, const Bytes& key) {
  auto created = noise::Handshake::create(role, prologue_bytes(), as_key(key));
  EXPECT_TRUE(created.has_value());
  noise::Handshake state = std::move(created).value();
  const auto write_own = [&] {
    const auto message = state.write_message({});
    EXPECT_TRUE(message.has_value());
    EXPECT_TRUE(frame_write(stream, *message).has_value());
  };
  const auto read_theirs = [&] {
    const auto frame = frame_read(stream);
    EXPECT_TRUE(frame.has_value());
    // EXPECT_TRUE does not stop the helper, so a failed read passes an empty message on instead of
    // dereferencing a missing frame.
    EXPECT_TRUE(state.read_message(frame.has_value() ? *frame : Bytes()).has_value());
  };
  // The initiator speaks first; with the order swapped both ends would wait to read.
  if (role == Role::Initiator) {
    write_own();
    read_theirs();
  } else {
    read_theirs();
    write_own();
  }
  auto transport = std::move(state).split();
  EXPECT_TRUE(transport.has_value());
  return RawEnd(std::move(stream), std::move(transport).value());
}

Bytes RawEnd::seal(std::span<const std::uint8_t> plaintext) {
  Bytes sealed(plaintext.size() + noise::kTagSize);
  // Each call uses up the next send nonce, so sealed messages must be written in the order they
  // were sealed.
  EXPECT_TRUE(transport_.send.encrypt({}, plaintext, sealed).has_value());
  return sealed;
}

void RawEnd::send_sealed(std::span<const std::uint8_t> plaintext) {
  EXPECT_TRUE(frame_write(stream_, seal(plaintext)).has_value());
}

Bytes RawEnd::open_next() {
  const auto frame = frame_read(stream_);
  EXPECT_TRUE(frame.has_value()) << frame.error();
  // Guards the subtraction below, which would wrap round for a frame shorter than the tag.
  if (!frame || frame->size() < noise::kTagSize) {
    return {};
  }
  Bytes plaintext(frame->size() - noise::kTagSize);
  EXPECT_TRUE(transport_.receive.decrypt({}, *frame, plaintext).has_value());
  return plaintext;
}

void RawEnd::write_raw(std::span<const std::uint8_t> bytes) {
  EXPECT_TRUE(stream_.write_all(bytes).has_value());
}

WireAndRaw wire_and_raw(Role wire_role, std::chrono::steady_clock::duration deadline) {
  const Bytes key = key_of(0x17);
  StreamPair pair = stream_pair();
  tcp::Stream wire_side = std::move(wire_role == Role::Initiator ? pair.dialled : pair.accepted);
  tcp::Stream raw_side = std::move(wire_role == Role::Initiator ? pair.accepted : pair.dialled);
  const Role raw_role = wire_role == Role::Initiator ? Role::Responder : Role::Initiator;
  auto wire = std::async(std::launch::async, [&] {
    return Wire::connect_domain(std::move(wire_side), as_key(key), wire_role, kTestPrologue,
                                deadline);
  });
  RawEnd raw = RawEnd::handshake(std::move(raw_side), raw_role, key);
  Result<Wire> made = wire.get();
  EXPECT_TRUE(made.has_value());
  return WireAndRaw{std::move(made).value(), std::move(raw)};
}

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

Bytes chunk(std::uint8_t flag, std::string_view text) {
  // Empty text leaves the flag byte alone; chunk(1, "{}") gives three bytes, 1 and the two braces.
  Bytes plaintext(1 + text.size());
  plaintext[0] = flag;
  std::copy(text.begin(), text.end(), plaintext.begin() + 1);
  return plaintext;
}

}  // namespace morvel_network::wire::testing
