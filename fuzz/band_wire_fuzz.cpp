// The band wire from the far end's side, over a local socket pair. The first byte picks the
// far end:
//   0: a stranger dials this device: its bytes, whatever they are, never pass the handshake
//      of the responder, which knows the band key and the stranger does not;
//   1: a stranger answers this device's dial: the initiator never passes either;
//   2: any bytes read as plain frames: each frame read is exactly the next whole frame of
//      the bytes, a frame cut short is refused, and the first refusal is the one its bytes
//      call for;
//   3: a far end that knows the band key, past the handshake, sends chunks of its choosing
//      (records of a control byte: flag in bits 0-1, bit 2 damages the sealed frame; a length
//      byte; that many bytes): the message read is exactly the text of its chunks up to the
//      first last-chunk flag when every chunk is whole, authentic, flagged 0 or 1 and carries
//      text, and a refusal otherwise.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/random.h"
#include "fuzz/fuzz_support.h"
#include "network/src/noise.h"
#include "network/src/tcp.h"
#include "network/src/wire.h"

namespace {

namespace wire = morvel_network::wire;
namespace noise = morvel_network::noise;
namespace tcp = morvel_network::tcp;
using morvel_fuzz::require;

constexpr std::size_t kMaxInput = 48 * 1024;  // Fits the socket pair's buffer unread.
constexpr std::string_view kPrologue = "MORVEL fuzz prologue v1";
constexpr std::array<std::uint8_t, wire::kKeySize> kBandKey = {
    0x5a, 0x11, 0x03, 0x9e, 0x42, 0x77, 0x18, 0xc0, 0x2d, 0x61, 0xfe, 0x08, 0x33, 0x9b, 0x44, 0x27,
    0x70, 0x1c, 0x85, 0x6e, 0x0f, 0xd2, 0x39, 0xa4, 0x5b, 0x90, 0x13, 0xe7, 0x2a, 0x66, 0xc1, 0x58};

std::span<const std::uint8_t> as_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// Both ends of a local stream socket: `ours` for the code under test, `theirs` written by
// the far end, which shuts its writing down once it has said all.
struct Pair {
  Pair() {
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "no socket pair");
    ours.emplace(fds[0]);
    theirs.emplace(fds[1]);
    const int room = 4 * kMaxInput;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  }
  void say(std::span<const std::uint8_t> bytes) {
    require(theirs->write_all(bytes).has_value(), "the far end could not write");
  }
  void done() { ::shutdown(theirs->fd(), SHUT_WR); }

  std::optional<tcp::Stream> ours;
  std::optional<tcp::Stream> theirs;
};

void stranger_dials(std::string_view bytes) {
  Pair pair;
  pair.say(as_span(bytes));
  pair.done();
  const auto opened = wire::Wire::connect_domain(std::move(*pair.ours), wire::Key(kBandKey),
                                                 wire::Role::Responder, kPrologue);
  require(!opened.has_value(), "a stranger's bytes passed the responder's handshake");
}

void stranger_answers(std::string_view bytes) {
  Pair pair;
  pair.say(as_span(bytes));
  pair.done();
  const auto opened = wire::Wire::connect_domain(std::move(*pair.ours), wire::Key(kBandKey),
                                                 wire::Role::Initiator, kPrologue);
  require(!opened.has_value(), "a stranger's bytes passed the initiator's handshake");
}

void plain_frames(std::string_view bytes) {
  Pair pair;
  pair.say(as_span(bytes));
  pair.done();
  std::size_t at = 0;
  for (;;) {
    const auto frame = wire::frame_read(*pair.ours);
    const std::size_t left = bytes.size() - at;
    if (left < 2) {
      require(!frame.has_value(), "a frame read from less than its length");
      require(frame.error() == "Netwerkverbinding onderbroken", "wrong sentence for a lost length",
              frame.error());
      return;
    }
    const std::size_t length =
        (static_cast<std::uint8_t>(bytes[at]) << 8) | static_cast<std::uint8_t>(bytes[at + 1]);
    if (length == 0) {
      require(!frame.has_value() && frame.error() == "Leeg netwerkframe",
              "an empty frame was not refused as empty");
      return;
    }
    if (left - 2 < length) {
      require(!frame.has_value() && frame.error() == "Netwerkframe onderbroken",
              "a frame cut short was not refused as cut");
      return;
    }
    require(frame.has_value(), "a whole frame was refused", frame.has_value() ? "" : frame.error());
    require(std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()) ==
                bytes.substr(at + 2, length),
            "a frame read is not the frame sent");
    at += 2 + length;
  }
}

// One chunk as the far end means to send it.
struct Chunk {
  std::uint8_t flag = 0;
  bool damaged = false;
  std::string text;
};

std::vector<Chunk> chunks_of(std::string_view bytes) {
  std::vector<Chunk> chunks;
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto control = static_cast<std::uint8_t>(bytes[at]);
    const std::size_t length = static_cast<std::uint8_t>(bytes[at + 1]);
    at += 2;
    const std::string_view text = bytes.substr(at, length);
    at += text.size();
    chunks.push_back(
        {static_cast<std::uint8_t>(control & 3), (control & 4) != 0, std::string(text)});
  }
  return chunks;
}

// What the reader must make of `chunks`: the message text, or nothing for a refusal.
std::optional<std::string> expected_message(const std::vector<Chunk>& chunks) {
  std::string text;
  for (const Chunk& chunk : chunks) {
    if (chunk.damaged || chunk.flag > 1 || chunk.text.empty()) {
      return std::nullopt;
    }
    text += chunk.text;
    if (chunk.flag == 1) {
      return text;
    }
  }
  return std::nullopt;  // The stream ended before the last chunk.
}

void keyed_chunks(std::string_view bytes) {
  Pair pair;
  // The far end's half of the handshake: its first message waits in the socket, the
  // responder answers it and is done; the far end reads the answer.
  noise::Handshake far = noise::Handshake::create(noise::Role::Initiator, as_span(kPrologue),
                                                  noise::PresharedKey(kBandKey))
                             .value();
  const std::vector<std::uint8_t> first = far.write_message({}).value();
  require(wire::frame_write(*pair.theirs, first).has_value(), "first handshake frame not written");
  auto opened = wire::Wire::connect_domain(std::move(*pair.ours), wire::Key(kBandKey),
                                           wire::Role::Responder, kPrologue);
  require(opened.has_value(), "the band's own handshake failed",
          opened.has_value() ? "" : opened.error());
  const auto second = wire::frame_read(*pair.theirs);
  require(second.has_value() && far.read_message(*second).has_value(),
          "the responder's answer did not pass");
  noise::Transport transport = std::move(far).split().value();

  const std::vector<Chunk> chunks = chunks_of(bytes);
  for (const Chunk& chunk : chunks) {
    std::vector<std::uint8_t> sealed(1 + chunk.text.size() + noise::kTagSize);
    const std::uint8_t flag = chunk.flag;
    require(
        transport.send.encrypt({}, std::span(&flag, 1), as_span(chunk.text), sealed).has_value(),
        "a chunk could not be sealed");
    if (chunk.damaged) {
      sealed[sealed.size() / 2] ^= 0x20;
    }
    require(wire::frame_write(*pair.theirs, sealed).has_value(), "a chunk frame not written");
  }
  pair.done();
  const auto read = opened->read_text();
  const std::optional<std::string> expected = expected_message(chunks);
  if (expected.has_value()) {
    require(read.has_value(), "a message of whole authentic chunks was refused",
            read.has_value() ? "" : read.error());
    require(read->view() == *expected, "the message read is not the text of its chunks");
  } else {
    require(!read.has_value(), "a message was read from damaged, foreign or unfinished chunks");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > kMaxInput) {
    return 0;
  }
  const morvel_base::random::ScopedRandomOverride fixed(7);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      stranger_dials(rest);
      break;
    case 1:
      stranger_answers(rest);
      break;
    case 2:
      plain_frames(rest);
      break;
    default:
      keyed_chunks(rest);
      break;
  }
  return 0;
}
