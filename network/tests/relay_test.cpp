// The relay of a plain TCP stream through a band wire (Wire::pipe).
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/threads.h"
#include "network/src/wire.h"
#include "network/tests/wire_fixture.h"

namespace morvel_network::wire {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_exactly(tcp::Stream& stream, std::size_t size) {
  std::string text(size, '\0');
  const auto done =
      stream.read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(done.has_value());
  return text;
}

// Whether the other end has closed `stream`, waiting up to 5 s for it.
bool sees_end(tcp::Stream& stream) {
  EXPECT_TRUE(stream.set_read_timeout(5s).has_value());
  std::uint8_t byte = 0;
  const auto got = stream.read_some(std::span(&byte, 1));
  return got.has_value() && *got == 0;
}

// An application connection relayed through a wire to a server connection: app <-> pipe of
// the dialling end <-> wire <-> pipe of the answering end <-> server.
struct Tunnel {
  tcp::Stream app;
  tcp::Stream server;
  std::future<Result<Counts>> near;  // The dialling end's relay.
  std::future<Result<Counts>> far;   // The answering end's relay.
};

Tunnel tunnel(std::chrono::steady_clock::duration timeout) {
  WirePair wires = wire_pair();
  StreamPair app = stream_pair();
  StreamPair server = stream_pair();
  auto near = std::async(std::launch::async, [wire = std::move(wires.initiator),
                                              plain = std::move(app.accepted), timeout]() mutable {
    return Wire::pipe(std::move(wire), std::move(plain), timeout);
  });
  auto far = std::async(std::launch::async, [wire = std::move(wires.responder),
                                             plain = std::move(server.dialled), timeout]() mutable {
    return Wire::pipe(std::move(wire), std::move(plain), timeout);
  });
  return Tunnel{std::move(app.dialled), std::move(server.accepted), std::move(near),
                std::move(far)};
}

void expect_counts(const Result<Counts>& counts, std::uint64_t sent, std::uint64_t received) {
  ASSERT_TRUE(counts.has_value()) << counts.error();
  EXPECT_EQ(counts->sent, sent);
  EXPECT_EQ(counts->received, received);
}

TEST(WirePipe, CarriesBytesBothWaysAndEndsWhenEitherPlainSideCloses) {
  const std::size_t threads_before = thread_count();
  for (const bool app_closes : {true, false}) {
    SCOPED_TRACE(app_closes ? "application closes" : "server closes");
    Tunnel t = tunnel(60s);
    ASSERT_TRUE(t.app.write_all(bytes_of("hello")).has_value());
    EXPECT_EQ(read_exactly(t.server, 5), "hello");
    ASSERT_TRUE(t.server.write_all(bytes_of("world!")).has_value());
    EXPECT_EQ(read_exactly(t.app, 6), "world!");

    tcp::Stream& closing = app_closes ? t.app : t.server;
    tcp::Stream& other = app_closes ? t.server : t.app;
    ::shutdown(closing.fd(), SHUT_WR);
    EXPECT_TRUE(sees_end(other));
    expect_counts(t.near.get(), 5, 6);
    expect_counts(t.far.get(), 6, 5);
  }
  EXPECT_EQ(thread_count(), threads_before);
}

// In a child of its own, so that a starter ending the program ends only the child: a relay
// whose watchdog or pump cannot start fails with the sentence, closes both connections and
// leaves no thread behind, and the next relay carries bytes again.
TEST(WirePipeDeathTest, AThreadThatCannotStartFailsTheRelayWithoutEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::string_view thread : {"morvel-relay-dog", "morvel-relay"}) {
    SCOPED_TRACE(thread);
    const auto refused_then_served = [thread]() -> int {
      const std::size_t threads_before = thread_count();
      WirePair wires = wire_pair();
      StreamPair app = stream_pair();
      std::optional<Result<Counts>> refused;
      {
        const morvel_base::threads::ScopedThreadRefusal no_thread{std::string(thread)};
        refused.emplace(Wire::pipe(std::move(wires.initiator), std::move(app.accepted), 60s));
      }
      if (refused->has_value() || !sees_end(app.dialled) ||
          wires.responder.read_text().has_value() || thread_count() != threads_before) {
        return 2;
      }
      std::fprintf(stderr, "%s\n", refused->error().c_str());
      Tunnel t = tunnel(60s);
      if (!t.app.write_all(bytes_of("hello")).has_value() || read_exactly(t.server, 5) != "hello") {
        return 3;
      }
      ::shutdown(t.app.fd(), SHUT_WR);
      return t.near.get().has_value() && t.far.get().has_value() ? 0 : 4;
    };
    EXPECT_EXIT(std::exit(refused_then_served()), ::testing::ExitedWithCode(0),
                "Tunnel niet beschikbaar");
  }
}

TEST(WirePipe, OutlivesTheMessageDeadlineAndEndsAtItsTimeOut) {
  const std::size_t threads_before = thread_count();
  morvel_base::clock::ScopedMonotonicClock clock(std::chrono::steady_clock::time_point{});
  Tunnel t = tunnel(60s);
  // Well past the 15 s of messages and short of the time-out, bytes still pass.
  clock.advance(59s);
  ASSERT_TRUE(t.app.write_all(bytes_of("abc")).has_value());
  EXPECT_EQ(read_exactly(t.server, 3), "abc");
  // Then the clock passes the time-out: both relays are cut off. The watchdogs may have read
  // the clock only after the advance above, so it keeps moving until they have.
  for (int i = 0; i < 100 && t.near.wait_for(20ms) != std::future_status::ready; ++i) {
    clock.advance(5s);
  }
  expect_counts(t.near.get(), 3, 0);
  expect_counts(t.far.get(), 0, 3);
  EXPECT_TRUE(sees_end(t.app));
  EXPECT_TRUE(sees_end(t.server));
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(WirePipe, EachReadOfThePlainStreamBecomesOneFrame) {
  WireAndRaw ends = wire_and_raw(Role::Initiator);
  StreamPair app = stream_pair();
  // Waiting before the relay starts, so its first read takes the whole block.
  const std::string block(kChunkSize, 'b');
  ASSERT_TRUE(app.dialled.write_all(bytes_of(block)).has_value());
  auto relay = std::async(std::launch::async,
                          [wire = std::move(ends.wire), plain = std::move(app.accepted)]() mutable {
                            return Wire::pipe(std::move(wire), std::move(plain), 60s);
                          });
  const Bytes first = ends.raw.open_next();
  EXPECT_EQ(first.size() + noise::kTagSize, 60016u);
  ASSERT_TRUE(app.dialled.write_all(bytes_of("z")).has_value());
  const Bytes second = ends.raw.open_next();
  EXPECT_EQ(second.size() + noise::kTagSize, 17u);
  // And the other way: what the far end sends arrives as it was sent.
  ends.raw.send_sealed(bytes_of("terug"));
  EXPECT_EQ(read_exactly(app.dialled, 5), "terug");
  // An empty block from the far end ends the relay.
  ends.raw.send_sealed({});
  expect_counts(relay.get(), kChunkSize + 1, 5);
  EXPECT_TRUE(sees_end(app.dialled));
}

TEST(WirePipe, AFrameThatDoesNotDecryptEndsTheRelayWithItsCounts) {
  const std::size_t threads_before = thread_count();
  struct Case {
    std::string_view name;
    Bytes frame;
  };
  const Case cases[] = {
      {"foreign bytes",
       {0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
      {"length 0", {0, 0}},
      {"shorter than a tag", {0, 2, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireAndRaw ends = wire_and_raw(Role::Responder);
    StreamPair app = stream_pair();
    auto relay = std::async(std::launch::async, [wire = std::move(ends.wire),
                                                 plain = std::move(app.accepted)]() mutable {
      return Wire::pipe(std::move(wire), std::move(plain), 60s);
    });
    ends.raw.send_sealed(bytes_of("ok"));
    EXPECT_EQ(read_exactly(app.dialled, 2), "ok");
    ends.raw.write_raw(c.frame);
    expect_counts(relay.get(), 0, 2);
    EXPECT_TRUE(sees_end(app.dialled));
    EXPECT_TRUE(sees_end(ends.raw.stream()));
  }
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(WirePipe, AZeroTimeOutStartsNothingAndClosesBoth) {
  const std::size_t threads_before = thread_count();
  WireAndRaw ends = wire_and_raw(Role::Initiator);
  StreamPair app = stream_pair();
  const Result<Counts> refused = Wire::pipe(std::move(ends.wire), std::move(app.accepted), 0s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Tunnel niet beschikbaar");
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_TRUE(sees_end(app.dialled));
  EXPECT_TRUE(sees_end(ends.raw.stream()));
}

}  // namespace
}  // namespace morvel_network::wire
