// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the bridge's headers bring Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

// The request loop of one connection and what it must never do on its event thread, with
// the connections running in this process on one event thread (as the local access server's
// do): a browser's request while a steady assistant stream flows, and the ticks of fifteen
// open sockets while another browser pairs (its save on a slow disk) and becomes ready.
#include "browser-bridge/src/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/local_http/store.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/src/stream.h"
#include "browser-bridge/tests/held_fsync.h"
#include "browser-bridge/tests/local_bridge.h"
#include "test_support/eventually.h"
#include "test_support/sanitizers.h"

namespace morvel_browser_bridge::server {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using local::testing::LocalBridge;
using morvel_base::Result;
using morvel_test_support::eventually;

// One message the bridge sent, with the moment it was written.
struct Sent {
  bj::value message;
  Clock::time_point at;
};

// A browser's end of one WebSocket inside this process: the bridge's frames are read as they
// are written; the browser's frames are handed in on the socket's strand.
class Browser : public web::Transport {
 public:
  explicit Browser(asio::io_context& io) : strand_(asio::make_strand(io)) {}

  void start(std::shared_ptr<Browser> self, const std::shared_ptr<Inner>& inner,
             asio::thread_pool& blocking, std::optional<LocalLink> local) {
    socket_ = std::make_shared<web::WebSocket>(strand_, std::weak_ptr<web::Transport>(self));
    asio::co_spawn(strand_, connection(inner, socket_, blocking, std::move(local)), asio::detached);
  }

  // A peer that takes `delay` for every write: it reads slowly.
  void slow_down(std::chrono::microseconds delay) { delay_ = delay; }

  void write(std::string bytes) override {
    if (delay_.count() > 0) {
      std::this_thread::sleep_for(delay_);
    }
    const std::lock_guard guard(mutex_);
    input_ += bytes;
    while (input_.size() >= 2) {
      std::size_t length = static_cast<unsigned char>(input_[1]) & 0x7f;
      std::size_t header = 2;
      if (length == 126) {
        if (input_.size() < 4) {
          return;
        }
        length = (static_cast<std::size_t>(static_cast<unsigned char>(input_[2])) << 8) |
                 static_cast<unsigned char>(input_[3]);
        header = 4;
      } else if (length == 127) {
        if (input_.size() < 10) {
          return;
        }
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
          length = (length << 8) | static_cast<unsigned char>(input_[i]);
        }
        header = 10;
      }
      if (input_.size() < header + length) {
        return;
      }
      if ((input_[0] & 0x0f) == 1) {
        sent_.push_back(Sent{bj::parse(input_.substr(header, length)), Clock::now()});
      }
      input_.erase(0, header + length);
    }
  }
  void close() override { closed_ = true; }
  void abort() override { closed_ = true; }
  std::size_t queued() const override { return 0; }  // Every write is taken at once.

  // Sends `message` as the browser does: one masked text frame.
  void say(const bj::value& message) {
    const std::string text = bj::serialize(message);
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    if (text.size() < 126) {
      frame.push_back(static_cast<char>(0x80 | text.size()));
    } else {
      frame.push_back(static_cast<char>(0x80 | 126));
      frame.push_back(static_cast<char>(text.size() >> 8));
      frame.push_back(static_cast<char>(text.size() & 0xff));
    }
    frame.append(4, '\0');  // A mask of zeros leaves the payload as it is.
    frame += text;
    asio::post(strand_, [socket = socket_, frame] {
      socket->deliver(std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    });
  }
  void hang_up() {
    asio::post(strand_, [socket = socket_] { socket->transport_closed(); });
  }

  std::vector<Sent> sent() const {
    const std::lock_guard guard(mutex_);
    return sent_;
  }
  // The first message of `type` (with `id`, when given), once it came.
  std::optional<Sent> first(std::string_view type, std::string_view id = {}) const {
    const std::lock_guard guard(mutex_);
    for (const Sent& sent : sent_) {
      const bj::object& message = sent.message.as_object();
      const bj::value* found_id = message.if_contains("id");
      if (message.at("type").as_string() == type &&
          (id.empty() ||
           (found_id != nullptr && found_id->is_string() && found_id->get_string() == id))) {
        return sent;
      }
    }
    return std::nullopt;
  }
  std::optional<Sent> wait_for(std::string_view type, std::string_view id = {}) const {
    std::optional<Sent> found;
    eventually([&] { return (found = first(type, id)).has_value(); }, std::chrono::seconds(10));
    return found;
  }
  // The epoch of "ready", once it came.
  std::string epoch() const {
    const std::optional<Sent> ready = wait_for("ready");
    return ready.has_value() ? std::string(ready->message.at("epoch").as_string()) : "";
  }
  void request(std::uint64_t seq, std::string_view id, std::string_view path) {
    say(bj::object{
        {"seq", seq}, {"id", id}, {"epoch", epoch()}, {"path", path}, {"body", bj::object()}});
  }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::shared_ptr<web::WebSocket> socket_;
  std::chrono::microseconds delay_{0};
  mutable std::mutex mutex_;
  std::string input_;
  std::vector<Sent> sent_;
  std::atomic<bool> closed_{false};
};

// Connections of a bridge with its local access server, run on one event thread of the
// test's own, their handler calls on a pool of four.
class OneEventThread : public ::testing::Test {
 protected:
  OneEventThread() : runner_([this] { io_.run(); }) {}
  ~OneEventThread() override {
    for (const std::shared_ptr<Browser>& browser : browsers_) {
      browser->hang_up();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    work_.reset();
    io_.stop();
    runner_.join();
    blocking_.join();
  }

  // A browser signed in through the local access server's cookie session, "ready".
  std::shared_ptr<Browser> local_browser() {
    if (!link_.has_value()) {
      const local::testing::Tickets& tickets = bridge_.tickets();
      const local_access::LocalAccess ticket = tickets.ticket(tickets.claims(
          morvel_base::uuid::new_v4(), morvel_base::uuid::new_v4(), grants::now() + 600));
      std::string token;
      EXPECT_EQ(bridge_.admit(ticket, &token).status, 200);
      const Result<Config> config = copy_config(bridge_.inner());
      link_ = LocalLink{local::session_key(token), ticket.verify(config->identity).value()};
    }
    auto browser = std::make_shared<Browser>(io_);
    browser->start(browser, bridge_.service().inner(), blocking_, link_);
    EXPECT_TRUE(browser->wait_for("challenge").has_value());
    browser->say(bj::object{{"type", "auth-local"}});
    browsers_.push_back(browser);
    return browser;
  }

  // A slow disk for the threads of the pool that hold it; it outlives the pool.
  testing::HeldFsync disk_{std::chrono::milliseconds(400)};
  LocalBridge bridge_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  asio::thread_pool blocking_{4};
  std::thread runner_;
  std::optional<LocalLink> link_;
  std::vector<std::shared_ptr<Browser>> browsers_;
};

TEST_F(OneEventThread, ARequestIsAnsweredWithinASecondWhileAnAssistantStreamFlows) {
  // The assistant streams 4,000 events as fast as the connection takes them; the browser
  // reads a message a millisecond.
  std::atomic<int> delivered{0};
  std::vector<std::jthread> turns;
  bridge_.handler().on_duvo = [&](std::shared_ptr<stream::DuvoRequest>,
                                  std::shared_ptr<stream::DuvoSink> sink) {
    turns.emplace_back([sink, &delivered] {
      for (int i = 0; i < 4'000 && sink->event("text", bj::object{{"delta", "woord "}}); ++i) {
        ++delivered;
      }
      sink->event("end", nullptr);
    });
    return morvel_base::Result<void>{};
  };
  const std::shared_ptr<Browser> browser = local_browser();
  ASSERT_FALSE(browser->epoch().empty());
  browser->slow_down(std::chrono::microseconds(1'000));
  const std::string turn = morvel_base::uuid::new_v4();
  browser->request(1, turn, "duvo/turn");
  ASSERT_TRUE(browser->wait_for("reply", turn).has_value());
  ASSERT_TRUE(eventually([&] { return browser->first("duvo").has_value(); }));
  const std::string asked = morvel_base::uuid::new_v4();
  const Clock::time_point sent = Clock::now();
  browser->request(2, asked, "library/status");
  const std::optional<Sent> answered = browser->wait_for("reply", asked);
  ASSERT_TRUE(answered.has_value());
  EXPECT_LT(answered->at - sent, std::chrono::seconds(1))
      << "after " << delivered.load() << " events";
  EXPECT_LT(delivered.load(), 4'000);  // The stream still flowed meanwhile.
  for (std::jthread& thread : turns) {
    if (thread.joinable()) {
      browser->hang_up();
      thread.join();
    }
  }
}

// The largest gap between two "changed" notices of `browser` that ends within [from, to]:
// the one that spans `from` counts too.
Clock::duration largest_gap(const Browser& browser, Clock::time_point from, Clock::time_point to) {
  std::optional<Clock::time_point> previous;
  Clock::duration largest{0};
  for (const Sent& sent : browser.sent()) {
    if (sent.message.at("type") != "changed" || sent.at > to) {
      continue;
    }
    if (previous.has_value() && sent.at >= from) {
      largest = std::max(largest, sent.at - *previous);
    }
    previous = sent.at;
  }
  return largest;
}

TEST_F(OneEventThread, APairingDelaysNoOtherSocketsTick) {
  std::vector<std::shared_ptr<Browser>> open;
  for (int i = 0; i < 15; ++i) {
    open.push_back(local_browser());
  }
  for (const std::shared_ptr<Browser>& browser : open) {
    ASSERT_FALSE(browser->epoch().empty());
  }
  // The handler takes 300 ms to hand over the live links, as the application's may, and the
  // disk 400 ms for each fsync of the pairing's save.
  bridge_.handler().grants_delay = std::chrono::milliseconds(300);
  std::latch every_thread(4);
  std::atomic<int> holding{0};
  for (int i = 0; i < 4; ++i) {
    asio::post(blocking_, [&] {
      holding += disk_.hold_here() ? 1 : 0;
      every_thread.arrive_and_wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return holding.load() == 4; }));
  // Every tick has a change to tell.
  Inner& inner = bridge_.inner();
  bridge_.handler().watched = true;
  inner.notifications.store(true);
  std::atomic<bool> changing{true};
  std::jthread changes([&] {
    while (changing.load()) {
      ++inner.version;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // A new browser pairs with an open code and proves its key.
  const Result<bj::value> pairing = bridge_.service().api("bridge/pair", bj::object());
  ASSERT_TRUE(pairing.has_value()) << pairing.error();
  const std::string url(pairing->at("url").as_string());
  const auto decoded = morvel_base::base64::decode_url(url.substr(url.find("#koppelen=") + 10));
  ASSERT_TRUE(decoded.has_value());
  const std::string code(
      bj::parse(std::string(decoded->begin(), decoded->end())).as_array().at(6).as_string());
  const std::string key = identity::Identity::create("setlist").value().key;
  const std::vector<std::uint8_t> point = testing::TestPki::public_point(key);
  const Clock::time_point from = Clock::now();
  auto pairing_browser = std::make_shared<Browser>(io_);
  pairing_browser->start(pairing_browser, bridge_.service().inner(), blocking_, std::nullopt);
  browsers_.push_back(pairing_browser);
  const std::optional<Sent> challenge = pairing_browser->wait_for("challenge");
  ASSERT_TRUE(challenge.has_value());
  pairing_browser->say(bj::object{{"type", "pair"},
                                  {"token", code},
                                  {"browser", morvel_base::uuid::new_v4()},
                                  {"public_key", morvel_base::base64::encode(point)}});
  const std::optional<Sent> prove = pairing_browser->wait_for("prove");
  ASSERT_TRUE(prove.has_value());
  const bj::object& message = challenge->message.as_object();
  const std::string payload(prove->message.at("grant").at("payload").as_string());
  std::string text(protocol::kChallengeLabel);
  for (const std::string_view part : {std::string_view(message.at("bridge").as_string()),
                                      std::string_view(message.at("epoch").as_string()),
                                      std::string_view(message.at("nonce").as_string())}) {
    text.push_back('\0');
    text += part;
  }
  text.push_back('\0');
  text += identity::hash(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  pairing_browser->say(bj::object{{"proof", testing::TestPki::sign(key, text)}});
  ASSERT_TRUE(pairing_browser->wait_for("ready").has_value())
      << bj::serialize(pairing_browser->sent().back().message);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point to = Clock::now();
  changing.store(false);

  EXPECT_GE(disk_.held(), 1);  // The save met the slow disk.
  for (const std::shared_ptr<Browser>& browser : open) {
    const Clock::duration gap = largest_gap(*browser, from, to);
    EXPECT_GT(gap, std::chrono::milliseconds(0));  // It kept ticking.
    // A tick late by more than a scheduling hiccup of a busy machine would show a blocked
    // event thread (the handler's 300 ms) or a tick waiting for the config lock across the
    // save (400 ms a fsync). The goal of 50 ms is measured without the hiccups of a loaded
    // machine by the benchmark pairing_tick_bench. Under a sanitizer the tick's own work is
    // slow enough to pass the bound: the order of the threads is what is checked there.
    if (!morvel_test_support::kSanitized) {
      EXPECT_LE(gap, std::chrono::milliseconds(150 + 100))
          << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms";
    }
  }
}

}  // namespace
}  // namespace morvel_browser_bridge::server
