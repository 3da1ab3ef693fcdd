// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the socket's header brings Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

// A WebSocket's receive deadlines on a real event loop: each receive ends at its own
// deadline, whatever the receives before it waited for, and a message or a wake ends it
// at once.

#include "browser-bridge/src/web_socket.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "test_support/sanitizers.h"

namespace morvel_browser_bridge::web {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Takes every write at once and keeps nothing.
class Sink : public Transport {
 public:
  void write(std::string) override {}
  void close() override {}
  void abort() override {}
  std::size_t queued() const override { return 0; }
};

// One text frame as a browser sends it: masked, with a mask of zeros.
std::string browser_frame(std::string_view text) {
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  frame.push_back(static_cast<char>(0x80 | text.size()));
  frame.append(4, '\0');
  frame += text;
  return frame;
}

struct Outcome {
  WebSocket::Received::Kind kind;
  std::string text;
  Clock::duration took;
};

class WebSocketReceive : public ::testing::Test {
 protected:
  WebSocketReceive()
      : strand_(asio::make_strand(io_)),
        sink_(std::make_shared<Sink>()),
        socket_(std::make_shared<WebSocket>(strand_, sink_)),
        runner_([this] { io_.run(); }) {}
  ~WebSocketReceive() override {
    asio::post(strand_, [socket = socket_] { socket->transport_closed(); });
    work_.reset();
    runner_.join();
  }

  // One receive with `silence`, run on the socket's strand; its outcome once it ended.
  std::future<Outcome> receive(Clock::duration silence) {
    auto done = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> outcome = done->get_future();
    asio::co_spawn(
        strand_,
        [socket = socket_, silence, done]() -> asio::awaitable<void> {
          const Clock::time_point start = Clock::now();
          WebSocket::Received received = co_await socket->receive(silence);
          done->set_value(Outcome{received.kind, std::move(received.text), Clock::now() - start});
        },
        asio::detached);
    return outcome;
  }
  void deliver(std::string_view text) {
    asio::post(strand_, [socket = socket_, frame = browser_frame(text)] {
      socket->deliver(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    });
  }
  void wake() {
    asio::post(strand_, [socket = socket_] { socket->wake(); });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<WebSocket> socket_;
  std::thread runner_;
};

TEST_F(WebSocketReceive, EachReceiveEndsAtItsOwnDeadline) {
  // A long wait ended by a message, then a short one: the short one's deadline holds, not
  // the long one's that came first.
  std::future<Outcome> first = receive(std::chrono::seconds(30));
  deliver("een");
  const Outcome message = first.get();
  EXPECT_EQ(message.kind, WebSocket::Received::Kind::Message);
  EXPECT_EQ(message.text, "een");
  const Outcome short_wait = receive(milliseconds(50)).get();
  EXPECT_EQ(short_wait.kind, WebSocket::Received::Kind::TimedOut);
  EXPECT_GE(short_wait.took, milliseconds(50));
  EXPECT_LT(short_wait.took, morvel_test_support::sanitized_time(milliseconds(2000)));

  // A short wait ended by a message, then a longer one: it does not end at the short one's
  // deadline, which lies before its own.
  std::future<Outcome> brief = receive(milliseconds(40));
  deliver("twee");
  EXPECT_EQ(brief.get().text, "twee");
  const Outcome longer = receive(milliseconds(400)).get();
  EXPECT_EQ(longer.kind, WebSocket::Received::Kind::TimedOut);
  EXPECT_GE(longer.took, milliseconds(400));

  // Many short exchanges in a row, then a wait that ends at its own deadline.
  for (int i = 0; i < 200; ++i) {
    std::future<Outcome> each = receive(milliseconds(300));
    deliver("drie");
    ASSERT_EQ(each.get().kind, WebSocket::Received::Kind::Message);
  }
  const Outcome after = receive(milliseconds(100)).get();
  EXPECT_EQ(after.kind, WebSocket::Received::Kind::TimedOut);
  EXPECT_GE(after.took, milliseconds(100));
  EXPECT_LT(after.took, morvel_test_support::sanitized_time(milliseconds(2000)));
}

TEST_F(WebSocketReceive, AMessageOrAWakeEndsAWaitAtOnceAndAClosedSocketSaysSo) {
  std::future<Outcome> waiting = receive(std::chrono::seconds(30));
  std::this_thread::sleep_for(milliseconds(50));
  deliver("vier");
  const Outcome message = waiting.get();
  EXPECT_EQ(message.text, "vier");
  EXPECT_LT(message.took, morvel_test_support::sanitized_time(milliseconds(5000)));

  std::future<Outcome> woken = receive(std::chrono::seconds(30));
  std::this_thread::sleep_for(milliseconds(50));
  wake();
  const Outcome wake_outcome = woken.get();
  EXPECT_EQ(wake_outcome.kind, WebSocket::Received::Kind::TimedOut);
  EXPECT_LT(wake_outcome.took, morvel_test_support::sanitized_time(milliseconds(5000)));

  std::future<Outcome> closing = receive(std::chrono::seconds(30));
  std::this_thread::sleep_for(milliseconds(50));
  asio::post(strand_, [socket = socket_] { socket->transport_closed(); });
  EXPECT_EQ(closing.get().kind, WebSocket::Received::Kind::Closed);
}

}  // namespace
}  // namespace morvel_browser_bridge::web
