#include "network/src/wire.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/threads.h"
#include "network/tests/wire_fixture.h"

namespace morvel_network::wire {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr std::string_view kHandshakeFailed = "Bandcode klopt niet of verbinding beschadigd";
constexpr std::string_view kConnectionLost = "Netwerkverbinding onderbroken";
constexpr std::string_view kTooLate = "Synchronisatie duurde te lang";
constexpr std::string_view kInvalid = "Netwerkbericht te groot of ongeldig";
constexpr std::string_view kNotAuthentic = "Netwerkbericht niet authentiek";
constexpr std::string_view kNotRecognised = "Netwerkgegevens niet herkend";

// A JSON string literal of exactly `size` bytes of text.
std::string json_text_of(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

// How many bytes wait unread in the socket of `fd`.
int unread(int fd) {
  int waiting = 0;
  ::ioctl(fd, FIONREAD, &waiting);
  return waiting;
}

// Whether the other end has closed `stream` with nothing more to read.
bool closed_by_peer(tcp::Stream& stream) {
  EXPECT_TRUE(stream.set_read_timeout(2s).has_value());
  std::uint8_t byte = 0;
  const auto got = stream.read_some(std::span(&byte, 1));
  return got.has_value() && *got == 0;
}

// Ends what this end writes, keeping its reading side open.
void close_writing(const tcp::Stream& stream) { ::shutdown(stream.fd(), SHUT_WR); }

// A small record with the reader and writer shape of the system's records.
struct Greeting {
  std::string name;
  boost::json::value to_json() const { return boost::json::object{{"name", name}}; }
  static Result<Greeting> from_json(boost::json::value json) {
    const boost::json::object* object = json.if_object();
    const boost::json::value* name = object ? object->if_contains("name") : nullptr;
    if (object == nullptr || object->size() != 1 || name == nullptr || !name->is_string()) {
      return morvel_base::Error("Groet ongeldig");
    }
    return Greeting{std::string(name->get_string())};
  }
};

TEST(WireHandshake, IsOneFiftyByteFrameEachWayInitiatorFirst) {
  const Bytes key = key_of(5);
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  for (const Role wire_role : {Role::Initiator, Role::Responder}) {
    SCOPED_TRACE(wire_role == Role::Initiator ? "wire dials" : "wire answers");
    StreamPair pair = stream_pair();
    tcp::Stream& raw = wire_role == Role::Initiator ? pair.accepted : pair.dialled;
    tcp::Stream wire_side = std::move(wire_role == Role::Initiator ? pair.dialled : pair.accepted);
    auto wire = std::async(std::launch::async, [&] {
      return Wire::connect_domain(std::move(wire_side), as_key(key), wire_role, kTestPrologue);
    });
    auto state =
        noise::Handshake::create(wire_role == Role::Initiator ? Role::Responder : Role::Initiator,
                                 bytes(kTestPrologue), as_key(key));
    ASSERT_TRUE(state.has_value());
    if (wire_role == Role::Responder) {
      ASSERT_TRUE(frame_write(raw, *state->write_message({})).has_value());
    }
    const auto frame = frame_read(raw);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->size(), 48u);
    ASSERT_TRUE(state->read_message(*frame).has_value());
    if (wire_role == Role::Initiator) {
      const auto answer = state->write_message({});
      ASSERT_EQ(answer->size(), 48u);
      ASSERT_TRUE(frame_write(raw, *answer).has_value());
    }
    EXPECT_TRUE(wire.get().has_value());
    EXPECT_TRUE(state->finished());
  }
}

// The responder detects the wrong key; it only closes, so the initiator sees a lost link.
TEST(WireHandshake, WrongKeyOrPrologueFailsOnBothEnds) {
  struct Case {
    std::string_view name;
    Bytes responder_key;
    std::string_view responder_prologue;
  };
  const Case cases[] = {
      {"other key", key_of(2), kTestPrologue},
      {"other prologue", key_of(1), "MORVEL wire test v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ends ends = handshake(key_of(1), c.responder_key, kTestPrologue, c.responder_prologue);
    ASSERT_FALSE(ends.responder.has_value());
    EXPECT_EQ(ends.responder.error(), kHandshakeFailed);
    ASSERT_FALSE(ends.initiator.has_value());
    EXPECT_EQ(ends.initiator.error(), kConnectionLost);
  }
}

TEST(WireHandshake, RefusesHostileHandshakeFrames) {
  struct Case {
    std::string_view name;
    Bytes bytes;  // What the dialler sends before it closes.
    std::string_view sentence;
  };
  const Case cases[] = {
      {"length 0", {0, 0}, "Leeg netwerkframe"},
      // Longer than any legitimate handshake message: refused without waiting for the body.
      {"length 1073", {0x04, 0x31}, kHandshakeFailed},
      {"length 65535", {0xff, 0xff}, kHandshakeFailed},
      {"48 foreign bytes",
       [] {
         Bytes frame{0, 48};
         frame.resize(50, 0x5a);
         return frame;
       }(),
       kHandshakeFailed},
      {"too short for a key", {0, 3, 1, 2, 3}, kHandshakeFailed},
      {"body cut off", {0, 48, 1, 2, 3}, "Netwerkframe onderbroken"},
      // No handshake byte came: nothing failed the key check.
      {"one length byte", {0}, kConnectionLost},
      {"nothing", {}, kConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair pair = stream_pair();
    auto responder = std::async(std::launch::async, [&] {
      return Wire::connect_domain(std::move(pair.accepted), as_key(key_of(1)), Role::Responder,
                                  kTestPrologue);
    });
    if (!c.bytes.empty()) {
      ASSERT_TRUE(pair.dialled.write_all(c.bytes).has_value());
    }
    // The oversized lengths are refused while the connection is still open.
    if (c.sentence != kHandshakeFailed || c.bytes.size() != 2) {
      close_writing(pair.dialled);
    }
    const Result<Wire> result = responder.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.sentence);
    EXPECT_TRUE(closed_by_peer(pair.dialled));
  }
}

TEST(WireHandshake, AWholeHandshakeEndsWithinItsLimitHoweverSlowlyBytesTrickle) {
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point{});
  StreamPair pair = stream_pair();
  auto watched = pair.accepted.duplicate();
  ASSERT_TRUE(watched.has_value());
  auto responder = std::async(std::launch::async, [&] {
    return Wire::connect_domain(std::move(pair.accepted), as_key(key_of(1)), Role::Responder,
                                kTestPrologue);
  });
  const auto responder_done = [&] { return responder.wait_for(0s) == std::future_status::ready; };
  // Waits until the responder has taken every byte sent so far (or has ended).
  const auto wait_taken = [&] {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (unread(watched->fd()) > 0 && !responder_done() &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  };
  // A legitimate length, then one byte of body per second of the test clock, each sent only
  // once the responder has taken the one before: no single read ever waits long.
  const std::uint8_t length[] = {0, 48};
  ASSERT_TRUE(pair.dialled.write_all(length).has_value());
  wait_taken();
  std::size_t sent = 0;
  for (; sent < 48 && !responder_done(); ++sent) {
    clock.advance(1s);
    const std::uint8_t byte = 0x33;
    ASSERT_TRUE(pair.dialled.write_all(std::span(&byte, 1)).has_value());
    wait_taken();
  }
  const Result<Wire> result = responder.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Netwerkframe onderbroken");
  EXPECT_LE(sent, 6u);  // Five seconds of bytes, and the one that found the limit passed.
}

TEST(WireFrames, ReadAndWriteRefuseWhatTheFormatForbids) {
  StreamPair pair = stream_pair();
  EXPECT_TRUE(frame_write(pair.dialled, Bytes(kMaxFrame, 1)).has_value());
  const auto largest = frame_read(pair.accepted);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size(), kMaxFrame);
  const Result<void> too_large = frame_write(pair.dialled, Bytes(kMaxFrame + 1, 1));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), "Netwerkframe te groot");
  EXPECT_EQ(unread(pair.accepted.fd()), 0);

  struct Case {
    std::string_view name;
    Bytes bytes;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"length 0", {0, 0}, "Leeg netwerkframe"},
      {"ends after the length", {0, 9}, "Netwerkframe onderbroken"},
      {"ends inside the body", {0, 9, 1, 2}, "Netwerkframe onderbroken"},
      {"ends after one length byte", {0}, "Netwerkverbinding onderbroken"},
      {"ends at once", {}, "Netwerkverbinding onderbroken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair each = stream_pair();
    ASSERT_TRUE(each.dialled.write_all(c.bytes).has_value());
    close_writing(each.dialled);
    const auto frame = frame_read(each.accepted);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), c.sentence);
  }
}

TEST(WireMessages, CarryFreeValuesRecordsAndAbsentOnes) {
  WirePair wires = wire_pair();
  const boost::json::value request = boost::json::parse(R"({"b":1,"a":[true,null,"x",2.5]})");
  ASSERT_TRUE(wires.initiator.send(request).has_value());
  const auto got = wires.responder.read<boost::json::value>();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, request);

  ASSERT_TRUE(wires.responder.send(Greeting{"Anna"}).has_value());
  const auto greeting = wires.initiator.read<Greeting>();
  ASSERT_TRUE(greeting.has_value()) << greeting.error();
  EXPECT_EQ(greeting->name, "Anna");

  ASSERT_TRUE(wires.initiator.send(boost::json::value(nullptr)).has_value());
  const auto absent = wires.responder.read<std::optional<Greeting>>();
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(wires.initiator.send(Greeting{"Bo"}).has_value());
  const auto present = wires.responder.read<std::optional<Greeting>>();
  ASSERT_TRUE(present.has_value() && present->has_value());
  EXPECT_EQ((*present)->name, "Bo");
}

TEST(WireMessages, FreeValuesTravelWithKeysInByteOrder) {
  WireAndRaw ends = wire_and_raw(Role::Initiator);
  ASSERT_TRUE(ends.wire.send(boost::json::parse(R"({"z":1,"a":{"y":2,"b":3}})")).has_value());
  const Bytes plaintext = ends.raw.open_next();
  EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()),
            "\x01{\"a\":{\"b\":3,\"y\":2},\"z\":1}");
}

TEST(WireMessages, CutsTextIntoChunksOfSixtyThousand) {
  struct Case {
    std::size_t text;
    std::vector<std::size_t> bodies;  // Frame bodies: flag, chunk and tag.
  };
  const Case cases[] = {
      {1, {18}},
      {60000, {60017}},
      {60001, {60017, 18}},
      {120000, {60017, 60017}},
      // From four frames on they are sealed side by side, and must leave in the same order.
      {240000, {60017, 60017, 60017, 60017}},
      {240001, {60017, 60017, 60017, 60017, 18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WireAndRaw ends = wire_and_raw(Role::Initiator);
    const std::string text = c.text == 1 ? "1" : json_text_of(c.text);
    auto sender = std::async(std::launch::async, [&] { return ends.wire.send_text(text); });
    std::string collected;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      const Bytes plaintext = ends.raw.open_next();
      EXPECT_EQ(plaintext.size() + noise::kTagSize, c.bodies[i]);
      ASSERT_FALSE(plaintext.empty());
      EXPECT_EQ(plaintext[0], i + 1 == c.bodies.size() ? 1 : 0);
      collected.append(plaintext.begin() + 1, plaintext.end());
    }
    EXPECT_TRUE(sender.get().has_value());
    EXPECT_EQ(collected, text);
    EXPECT_EQ(unread(ends.raw.stream().fd()), 0);
  }
}

TEST(WireMessages, TheLargestTextTravelsWholeAndOneByteMoreNeverLeaves) {
  WirePair wires = wire_pair();
  const std::string largest = json_text_of(kMessageLimit);
  auto sender = std::async(std::launch::async, [&] { return wires.initiator.send_text(largest); });
  const auto got = wires.responder.read_text();
  ASSERT_TRUE(sender.get().has_value());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->view() == largest);

  const Result<void> refused =
      wires.initiator.send(boost::json::value(std::string(kMessageLimit - 1, 'x')));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Netwerkbericht te groot");
  // Nothing of it reached the wire: the next message is the first one the reader sees.
  ASSERT_TRUE(wires.initiator.send(boost::json::value(7)).has_value());
  const auto next = wires.responder.read<boost::json::value>();
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(*next, boost::json::value(7));
}

TEST(WireMessages, AReaderTakesLargerChunksUpToTheLimitAndNoFurther) {
  WireAndRaw ends = wire_and_raw(Role::Responder);
  // 112 chunks of 65000 bytes and one of 60032 make exactly the limit.
  std::string text = "\"" + std::string(kMessageLimit - 2, 'y') + "\"";
  auto sender = std::async(std::launch::async, [&] {
    for (std::size_t offset = 0; offset < text.size(); offset += 65000) {
      const std::size_t size = std::min<std::size_t>(65000, text.size() - offset);
      const bool last = offset + size == text.size();
      ends.raw.send_sealed(chunk(last ? 1 : 0, std::string_view(text).substr(offset, size)));
    }
  });
  const auto got = ends.wire.read_text();
  sender.get();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->size(), kMessageLimit);

  // A chunk that would take the text one byte past the limit is refused.
  auto over = std::async(std::launch::async, [&] {
    for (std::size_t sent = 0; sent < kMessageLimit; sent += 65000) {
      ends.raw.send_sealed(
          chunk(0, std::string(std::min<std::size_t>(65000, kMessageLimit - sent), 'z')));
    }
    ends.raw.send_sealed(chunk(1, "z"));
  });
  const auto refused = ends.wire.read_text();
  over.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kInvalid);
}

TEST(WireMessages, RefusesHostileFramesEachWithItsSentence) {
  const std::size_t threads_before = thread_count();
  struct Case {
    std::string_view name;
    std::function<void(RawEnd&)> send;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"length 0",
       [](RawEnd& raw) {
         raw.write_raw(Bytes{0, 0});
       },
       "Leeg netwerkframe"},
      {"length 65535 of foreign bytes",
       [](RawEnd& raw) {
         Bytes frame{0xff, 0xff};
         frame.resize(2 + kMaxFrame, 0xa5);
         raw.write_raw(frame);
       },
       kNotAuthentic},
      {"length 65535 cut off",
       [](RawEnd& raw) {
         raw.write_raw(Bytes{0xff, 0xff, 1, 2, 3});
         raw.stream().shutdown();
       },
       "Netwerkframe onderbroken"},
      {"length byte cut off",
       [](RawEnd& raw) {
         raw.write_raw(Bytes{0x01});
         raw.stream().shutdown();
       },
       "Netwerkverbinding onderbroken"},
      {"shorter than a tag",
       [](RawEnd& raw) {
         raw.write_raw(Bytes{0, 3, 1, 2, 3});
       },
       kNotAuthentic},
      {"tampered",
       [](RawEnd& raw) {
         Bytes sealed = raw.seal(chunk(1, "{}"));
         sealed[1] ^= 0x01;
         EXPECT_TRUE(frame_write(raw.stream(), sealed).has_value());
       },
       kNotAuthentic},
      {"delivered twice",
       [](RawEnd& raw) {
         const Bytes sealed = raw.seal(chunk(0, "[1,"));
         EXPECT_TRUE(frame_write(raw.stream(), sealed).has_value());
         EXPECT_TRUE(frame_write(raw.stream(), sealed).has_value());
       },
       kNotAuthentic},
      {"flag 2", [](RawEnd& raw) { raw.send_sealed(chunk(2, "{}")); }, kInvalid},
      {"flag byte only", [](RawEnd& raw) { raw.send_sealed(chunk(1, "")); }, kInvalid},
      {"empty plaintext", [](RawEnd& raw) { raw.send_sealed(Bytes{}); }, kInvalid},
      {"two documents", [](RawEnd& raw) { raw.send_sealed(chunk(1, R"({"a":1}{"b":2})")); },
       kNotRecognised},
      {"document and a character", [](RawEnd& raw) { raw.send_sealed(chunk(1, "[1] x")); },
       kNotRecognised},
      {"split document and more",
       [](RawEnd& raw) {
         raw.send_sealed(chunk(0, "[1,"));
         raw.send_sealed(chunk(1, "2] 3"));
       },
       kNotRecognised},
      {"not JSON", [](RawEnd& raw) { raw.send_sealed(chunk(1, "\xff\xfe")); }, kNotRecognised},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireAndRaw ends = wire_and_raw(Role::Responder);
    c.send(ends.raw);
    const auto got = ends.wire.read<boost::json::value>();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.sentence);
  }
  EXPECT_EQ(thread_count(), threads_before);
}

// The far end sends `text` in chunks of kChunkSize, the last one flagged.
void send_chunked(RawEnd& raw, std::string_view text) {
  for (std::size_t offset = 0; offset < text.size(); offset += kChunkSize) {
    const std::string_view piece = text.substr(offset, kChunkSize);
    raw.send_sealed(chunk(offset + piece.size() == text.size() ? 1 : 0, piece));
  }
}

// Big messages back to back in both directions: a reader never takes a frame of the next
// message, and both ends' nonces stay in step after each.
TEST(WireMessages, BigMessagesBackToBackStayInStep) {
  const std::string first = json_text_of(10 * kChunkSize);
  const std::string second = json_text_of(5 * kChunkSize + 7);
  {
    WireAndRaw ends = wire_and_raw(Role::Responder);
    auto sender = std::async(std::launch::async, [&] {
      send_chunked(ends.raw, first);
      send_chunked(ends.raw, second);
      send_chunked(ends.raw, "3");
    });
    for (const std::string_view expected :
         {std::string_view(first), std::string_view(second), std::string_view("3")}) {
      const auto got = ends.wire.read_text();
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(got->view() == expected);
    }
    sender.get();
  }
  {
    WireAndRaw ends = wire_and_raw(Role::Initiator);
    auto sender = std::async(std::launch::async, [&] {
      return ends.wire.send_text(first).has_value() && ends.wire.send_text(second).has_value() &&
             ends.wire.send_text("3").has_value();
    });
    for (const std::string_view expected :
         {std::string_view(first), std::string_view(second), std::string_view("3")}) {
      std::string collected;
      for (;;) {
        const Bytes plaintext = ends.raw.open_next();
        ASSERT_FALSE(plaintext.empty());
        collected.append(plaintext.begin() + 1, plaintext.end());
        if (plaintext[0] == 1) {
          break;
        }
      }
      EXPECT_TRUE(collected == expected);
    }
    EXPECT_TRUE(sender.get());
  }
}

// A JSON string of exactly `size` bytes whose letters depend on their place and on `seed`, so
// that a chunk joined at the wrong place, or bytes left over from an earlier message, show.
std::string patterned_text_of(std::size_t size, std::size_t seed) {
  std::string text(size, '"');
  for (std::size_t i = 1; i + 1 < size; ++i) {
    text[i] = static_cast<char>('a' + (i + 7 * seed + i / 997) % 26);
  }
  return text;
}

// Each chunk lands in its place in the text as it grows, whether the message ends while its
// frames are opened one by one or goes on with helpers, and one message's bytes never show in
// the next one's text.
TEST(WireMessages, AReaderJoinsTheChunksInOrderAtEverySize) {
  WirePair wires = wire_pair();
  const std::size_t sizes[] = {37 * kChunkSize + 123, 2 * kChunkSize + 5, 3 * kChunkSize + 1,
                               kChunkSize + 1,        kChunkSize,         37 * kChunkSize - 9};
  for (std::size_t seed = 0; seed < std::size(sizes); ++seed) {
    SCOPED_TRACE(sizes[seed]);
    const std::string text = patterned_text_of(sizes[seed], seed);
    auto sender = std::async(std::launch::async, [&] { return wires.initiator.send_text(text); });
    const auto got = wires.responder.read_text();
    ASSERT_TRUE(sender.get().has_value());
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->view() == text);
  }
}

// In a child of its own, so that a starter ending the program ends only the child: when the
// helpers that seal and open a big message's frames cannot start, the message still travels
// whole, its frames sealed and opened on the caller's thread.
TEST(WireMessagesDeathTest, ABigMessageTravelsWholeWhenNoHelperCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto without_helpers = []() -> int {
    const morvel_base::threads::ScopedThreadRefusal no_sealing("morvel-wire-seal");
    const morvel_base::threads::ScopedThreadRefusal no_opening("morvel-wire-open");
    WirePair wires = wire_pair();
    for (std::size_t seed = 0; seed < 2; ++seed) {
      const std::string text = patterned_text_of(37 * kChunkSize + 123, seed);
      auto sender = std::async(std::launch::async, [&] { return wires.initiator.send_text(text); });
      const auto got = wires.responder.read_text();
      if (!sender.get().has_value() || !got.has_value() || got->view() != text) {
        return 2;
      }
    }
    std::fprintf(stderr, "carried\n");
    return 0;
  };
  EXPECT_EXIT(std::exit(without_helpers()), ::testing::ExitedWithCode(0), "carried");
}

// A bad frame deep inside a big message, where frames are opened on helper threads: the
// sentence is that of the first bad frame, as when each frame is opened in turn, and every
// helper has ended when read() answers.
TEST(WireMessages, ABadFrameInABigMessageFailsWithItsSentence) {
  const std::size_t threads_before = thread_count();
  const std::string text = json_text_of(10 * kChunkSize);
  const auto piece_of = [&](std::size_t i) {
    return std::string_view(text).substr(i * kChunkSize, kChunkSize);
  };
  // Sends frames 0 to 9 of `text`, frame `bad` (one that helpers open) replaced as `spoil` says,
  // then closes, so that a reader waiting for more sees the end at once.
  struct Case {
    std::string_view name;
    std::size_t bad;
    std::function<void(RawEnd&, std::string_view piece, bool last)> spoil;
    std::string_view sentence;
  };
  const auto tampered = [](std::size_t byte) {
    return [byte](RawEnd& raw, std::string_view piece, bool last) {
      Bytes sealed = raw.seal(chunk(last ? 1 : 0, piece));
      sealed[byte] ^= 0x01;
      EXPECT_TRUE(frame_write(raw.stream(), sealed).has_value());
    };
  };
  const Case cases[] = {
      {"tampered body", 6, tampered(100), kNotAuthentic},
      {"tampered tag", 4, tampered(1 + kChunkSize + 3), kNotAuthentic},
      // The flag of the last frame turned to "more": the reader waits for a frame that never
      // comes, and the bad frame still names the failure.
      {"last flag tampered", 9, tampered(0), kNotAuthentic},
      {"flag 2", 7,
       [](RawEnd& raw, std::string_view piece, bool) { raw.send_sealed(chunk(2, piece)); },
       kInvalid},
      {"flag byte only", 5,
       [](RawEnd& raw, std::string_view, bool) { raw.send_sealed(chunk(0, "")); }, kInvalid},
      {"foreign frame", 8,
       [](RawEnd& raw, std::string_view, bool) {
         EXPECT_TRUE(frame_write(raw.stream(), Bytes(60017, 0x42)).has_value());
       },
       kNotAuthentic},
      {"cut off", 6,
       [](RawEnd& raw, std::string_view, bool) {
         raw.write_raw(Bytes{0xea, 0x71, 1, 2});
       },
       "Netwerkframe onderbroken"},
      // The next frame's length is read together with the frame before it; what is wrong with
      // it is still that frame's own failure, named as if it had been read alone.
      {"empty frame", 7,
       [](RawEnd& raw, std::string_view, bool) {
         raw.write_raw(Bytes{0, 0});
       },
       "Leeg netwerkframe"},
      {"cut in the length", 8,
       [](RawEnd& raw, std::string_view, bool) { raw.write_raw(Bytes{0xea}); },
       "Netwerkverbinding onderbroken"},
      {"cut after the length", 5,
       [](RawEnd& raw, std::string_view, bool) {
         raw.write_raw(Bytes{0xea, 0x71});
       },
       "Netwerkframe onderbroken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireAndRaw ends = wire_and_raw(Role::Responder);
    auto sender = std::async(std::launch::async, [&] {
      for (std::size_t i = 0; i < 10; ++i) {
        if (i == c.bad) {
          c.spoil(ends.raw, piece_of(i), i == 9);
          break;
        }
        ends.raw.send_sealed(chunk(i == 9 ? 1 : 0, piece_of(i)));
      }
      close_writing(ends.raw.stream());
    });
    const auto got = ends.wire.read_text();
    sender.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.sentence);
    EXPECT_EQ(thread_count(), threads_before);
  }
}

TEST(WireMessages, RefusesAValueOfAnotherShapeOrThatCannotBeWritten) {
  WirePair wires = wire_pair();
  ASSERT_TRUE(wires.initiator.send(boost::json::parse(R"({"name":1})")).has_value());
  const auto wrong = wires.responder.read<Greeting>();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), kNotRecognised);

  const boost::json::value infinite =
      boost::json::array{1, std::numeric_limits<double>::infinity()};
  const Result<void> refused = wires.responder.send(infinite);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Netwerkgegevens ongeldig");
}

// A read that gave up (here its time-out passed) leaves the far end's message on its way: it
// must never be taken as the answer to the next read, which expects another record.
TEST(WireMessages, AReadThatGaveUpNeverTakesTheLateMessageForTheNextOne) {
  WirePair wires = wire_pair();
  ASSERT_TRUE(wires.responder.set_io_timeout(100ms).has_value());
  const auto gave_up = wires.responder.read<Greeting>();
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error(), "Netwerkverbinding onderbroken");

  ASSERT_TRUE(wires.initiator.send(Greeting{"laat"}).has_value());
  ASSERT_TRUE(wires.initiator.send(boost::json::parse(R"({"stap":2})")).has_value());
  for (int i = 0; i < 2; ++i) {
    const auto next = wires.responder.read<boost::json::value>();
    ASSERT_FALSE(next.has_value()) << boost::json::serialize(*next);
    EXPECT_EQ(next.error(), "Netwerkverbinding onderbroken");
  }
  const Result<void> answer = wires.responder.send(boost::json::value("antwoord"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Netwerkverbinding onderbroken");
}

TEST(WireDeadline, PassesAtTheDeadlineAndFailsOneNanosecondLater) {
  struct Case {
    std::string_view name;
    std::chrono::steady_clock::duration deadline;
  };
  // The default, and a use whose own time-out is longer than the default.
  const Case cases[] = {{"default", kDefaultDeadline}, {"diagnostic upload", 40s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point{});
    WirePair wires = wire_pair(c.deadline);
    clock.advance(c.deadline);
    EXPECT_TRUE(wires.initiator.check().has_value());
    ASSERT_TRUE(wires.initiator.send(boost::json::value(1)).has_value());
    EXPECT_TRUE(wires.responder.read<boost::json::value>().has_value());
    clock.advance(1ns);
    // A long socket time-out changes nothing: the deadline is checked before the socket.
    ASSERT_TRUE(wires.initiator.set_io_timeout(60s).has_value());
    for (Wire* wire : {&wires.initiator, &wires.responder}) {
      const Result<void> checked = wire->check();
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), kTooLate);
      const Result<void> sent = wire->send(boost::json::value(2));
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(sent.error(), kTooLate);
      const auto read = wire->read<boost::json::value>();
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), kTooLate);
    }
  }
}

TEST(WireDeadline, EndsAMessageOfManyChunksPartWay) {
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point{});
  WireAndRaw ends = wire_and_raw(Role::Initiator);
  clock.advance(14900ms);
  const std::string text = json_text_of(kMessageLimit);
  const auto cancellation = ends.wire.cancellation();
  ASSERT_TRUE(cancellation.has_value());
  auto sender = std::async(std::launch::async, [&] {
    Result<void> sent = ends.wire.send_text(text);
    cancellation->cancel();  // Lets the reader below see the end of the stream.
    return sent;
  });
  const Bytes first = ends.raw.open_next();
  ASSERT_EQ(first.size(), 1 + kChunkSize);
  EXPECT_EQ(first[0], 0);
  clock.advance(100ms + 1ns);
  std::size_t frames = 1;
  for (;; ++frames) {
    const auto frame = frame_read(ends.raw.stream());
    if (!frame) {
      break;
    }
  }
  const Result<void> sent = sender.get();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), kTooLate);
  EXPECT_LT(frames, 123u);
}

TEST(WireDeadline, AFrameTrickledByteByByteEndsAtTheDeadline) {
  struct Case {
    std::string_view name;
    std::size_t fast;  // Full chunks sent at once before the slow one.
    bool last;         // Whether the slow chunk ends the message.
  };
  const Case cases[] = {
      {"a one-frame message", 0, true},
      {"the last frame of a big message", 4, true},
      {"a middle frame of a big message", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point{});
    WireAndRaw ends = wire_and_raw(Role::Responder);
    auto watched = ends.wire.cancellation();
    ASSERT_TRUE(watched.has_value());
    tcp::Stream watched_stream = std::move(*watched).take();
    auto reader = std::async(std::launch::async, [&] { return ends.wire.read_text(); });
    const auto reader_done = [&] { return reader.wait_for(0s) == std::future_status::ready; };
    // Waits until the reader has taken every byte sent so far (or has ended).
    const auto wait_taken = [&] {
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      while (unread(watched_stream.fd()) > 0 && !reader_done() &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
    };
    for (std::size_t i = 0; i < c.fast; ++i) {
      ends.raw.send_sealed(chunk(0, std::string(kChunkSize, 'x')));
    }
    // A legitimate frame, its length at once and then one byte of body per second of the test
    // clock, each only once the reader has taken the one before: no single wait is long.
    const Bytes frame = ends.raw.seal(chunk(c.last ? 1 : 0, "\"" + std::string(98, 'y') + "\""));
    const std::uint8_t length[] = {0, static_cast<std::uint8_t>(frame.size())};
    ends.raw.write_raw(length);
    wait_taken();
    std::size_t sent = 0;
    for (; sent < frame.size() && !reader_done(); ++sent) {
      clock.advance(1s);
      ends.raw.write_raw(std::span(frame).subspan(sent, 1));
      wait_taken();
      std::this_thread::sleep_for(20ms);  // Room for a reader at its deadline to give up.
    }
    if (!reader_done()) {
      watched_stream.shutdown();  // A middle frame's reader would wait for the next one.
    }
    const Result<MessageText> read = reader.get();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kTooLate);
    EXPECT_LE(sent, 16u);  // Fifteen seconds of bytes, and the one that found the deadline passed.
  }
}

// A peer session carries the band's library, 6 MB and more, over whatever wifi the band
// shares: its wire goes on past the 15 s while it moves bytes at the slowest link's rate or
// faster, and still ends once it stops moving them. Another use keeps its fixed deadline.
TEST(WireDeadline, APeerWireGoesOnWhileItMovesItsBytesAndEndsWhenTheyStop) {
  struct Case {
    std::string_view name;
    bool peer;
  };
  const Case cases[] = {{"peer wire", true}, {"another use", false}};
  constexpr std::size_t kMessage = 100'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point{});
    const Bytes key = key_of(0x42);
    StreamPair pair = stream_pair();
    auto accepting = std::async(std::launch::async, [&] {
      return c.peer ? Wire::connect(std::move(pair.accepted), as_key(key), Role::Responder)
                    : Wire::connect_domain(std::move(pair.accepted), as_key(key), Role::Responder,
                                           kPeerPrologue);
    });
    Result<Wire> dialled =
        c.peer ? Wire::connect(std::move(pair.dialled), as_key(key), Role::Initiator)
               : Wire::connect_domain(std::move(pair.dialled), as_key(key), Role::Initiator,
                                      kPeerPrologue);
    Result<Wire> accepted = accepting.get();
    ASSERT_TRUE(dialled.has_value() && accepted.has_value());
    // Thirty messages, each taking a little less time than the slowest link would give it:
    // 21.6 s of the test clock in all.
    const std::string text = json_text_of(kMessage);
    const auto step = kPeerEarnedPerByte * static_cast<std::int64_t>(kMessage) * 9 / 10;
    Result<void> moved;
    for (int i = 0; i < 30 && moved.has_value(); ++i) {
      auto reader = std::async(std::launch::async, [&] { return accepted->read_text(); });
      moved = dialled->send_text(text);
      const Result<MessageText> read = reader.get();
      if (moved.has_value() && !read.has_value()) {
        moved = morvel_base::Error(read.error());
      }
      clock.advance(step);
    }
    if (!c.peer) {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error(), kTooLate);
      continue;
    }
    ASSERT_TRUE(moved.has_value()) << moved.error();
    // Silence: the wire ends once the 15 s and what its bytes earned have passed (the frames'
    // lengths and tags add less than a tenth to the messages).
    clock.advance(kDefaultDeadline +
                  kPeerEarnedPerByte * static_cast<std::int64_t>(30 * kMessage * 11 / 10));
    for (Wire* wire : {&*dialled, &*accepted}) {
      const Result<void> checked = wire->check();
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), kTooLate);
    }
  }
}

TEST(WireDeadline, ASendToAFarEndThatStopsReadingEndsAtTheDeadline) {
  // Three frames go out one by one, thirty are sealed beside the writing.
  for (const std::size_t frames : {3u, 30u}) {
    SCOPED_TRACE(frames);
    WireAndRaw ends = wire_and_raw(Role::Initiator, 1s);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(ends.wire.set_io_timeout(20s).has_value());
    const std::string text = json_text_of(frames * kChunkSize);
    Result<void> sent;
    for (int i = 0; i < 1000 && sent.has_value(); ++i) {
      sent = ends.wire.send_text(text);  // Until the far end's buffers are full.
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), kTooLate);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

TEST(WireSocket, TimeoutsAndCancellation) {
  WirePair wires = wire_pair();
  const Result<void> zero = wires.initiator.set_io_timeout(0s);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "Tunnel kon niet starten");
  // The Wire stays usable after the refusal.
  ASSERT_TRUE(wires.initiator.send(boost::json::value("nog")).has_value());
  ASSERT_TRUE(wires.responder.read<boost::json::value>().has_value());

  const auto cancellation = wires.responder.cancellation();
  ASSERT_TRUE(cancellation.has_value());
  ASSERT_TRUE(wires.responder.set_io_timeout(60s).has_value());
  auto reader =
      std::async(std::launch::async, [&] { return wires.responder.read<boost::json::value>(); });
  cancellation->cancel();
  const auto read = reader.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Netwerkverbinding onderbroken");
}

// Both ends in separate processes: a forked child plays one role against this process.
TEST(WireProcesses, InitiatorAndResponderTalkAcrossTwoProcesses) {
  for (const Role child_role : {Role::Initiator, Role::Responder}) {
    SCOPED_TRACE(child_role == Role::Initiator ? "child dials" : "child answers");
    const Bytes key = key_of(0x61);
    auto listener = tcp::Listener::bind_loopback(0);
    ASSERT_TRUE(listener.has_value());
    const std::uint16_t port = listener->port();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child either dials or accepts, then echoes one message back doubled.
      int status = 1;
      Result<tcp::Stream> stream = morvel_base::Error("");
      if (child_role == Role::Initiator) {
        stream = tcp::connect("127.0.0.1", port, 2000ms);
      } else {
        auto accepted = listener->accept();
        if (accepted) {
          stream = std::move(accepted->stream);
        }
      }
      if (stream) {
        auto wire =
            Wire::connect_domain(std::move(stream).value(), as_key(key), child_role, kTestPrologue);
        if (wire) {
          const auto got = wire->read<boost::json::value>();
          if (got && got->is_int64() &&
              wire->send(boost::json::value(got->as_int64() * 2)).has_value()) {
            status = 0;
          }
        }
      }
      ::_exit(status);
    }
    const Role own_role = child_role == Role::Initiator ? Role::Responder : Role::Initiator;
    Result<tcp::Stream> stream = morvel_base::Error("");
    if (own_role == Role::Initiator) {
      stream = tcp::connect("127.0.0.1", port, 2000ms);
    } else {
      auto accepted = listener->accept();
      ASSERT_TRUE(accepted.has_value());
      stream = std::move(accepted->stream);
    }
    ASSERT_TRUE(stream.has_value());
    auto wire =
        Wire::connect_domain(std::move(stream).value(), as_key(key), own_role, kTestPrologue);
    ASSERT_TRUE(wire.has_value()) << wire.error();
    ASSERT_TRUE(wire->send(boost::json::value(21)).has_value());
    const auto answer = wire->read<boost::json::value>();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, boost::json::value(42));
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

}  // namespace
}  // namespace morvel_network::wire
