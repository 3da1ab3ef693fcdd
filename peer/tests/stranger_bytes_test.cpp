// A stranger on the band's network, at an address of its own, sends the band's devices
// garbage, half handshakes and sessions recorded between them: the band goes on syncing, and
// what the stranger sends is counted but never shown as the band's problem.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "network/src/tcp.h"
#include "network/src/wire.h"
#include "peer/src/config.h"
#include "peer/src/session.h"
#include "peer/tests/peer_fixture.h"

namespace morvel_peer::testing {
namespace {

namespace bj = boost::json;
namespace tcp = morvel_network::tcp;
namespace wire = morvel_network::wire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStranger = "127.0.0.3";

// Stands between a dialler and the listener at 127.0.0.1:`target`, passing the bytes both
// ways unchanged, and keeps what the dialler sent on each of the first connections that ended.
class RecordingRelay {
 public:
  explicit RecordingRelay(std::uint16_t target)
      : target_(target), listener_(tcp::Listener::bind_loopback(0).value()) {
    EXPECT_TRUE(listener_.set_nonblocking().has_value());
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingRelay() {
    stop_.store(true);
    thread_.join();
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  std::vector<std::string> recorded() {
    const std::lock_guard lock(mutex_);
    return recorded_;
  }

 private:
  static constexpr std::size_t kKept = 4;

  struct Pair {
    tcp::Stream dialler;
    tcp::Stream target;
    std::string sent;  // What the dialler sent.
    bool dialler_done = false;
    bool target_done = false;
  };

  void serve() {
    std::vector<Pair> pairs;
    while (!stop_.load()) {
      std::vector<pollfd> waiting{{listener_.fd(), POLLIN, 0}};
      for (const Pair& pair : pairs) {
        waiting.push_back(
            {pair.dialler.fd(), static_cast<short>(pair.dialler_done ? 0 : POLLIN), 0});
        waiting.push_back({pair.target.fd(), static_cast<short>(pair.target_done ? 0 : POLLIN), 0});
      }
      if (::poll(waiting.data(), waiting.size(), 20) <= 0) {
        continue;
      }
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        move_bytes(pairs[i], waiting[1 + 2 * i].revents != 0, waiting[2 + 2 * i].revents != 0);
      }
      std::erase_if(pairs, [this](Pair& pair) { return ended(pair); });
      if ((waiting[0].revents & POLLIN) != 0) {
        accept(pairs);
      }
    }
  }

  void accept(std::vector<Pair>& pairs) {
    auto accepted = listener_.poll_accept();
    if (!accepted.has_value() || !accepted->has_value()) {
      return;
    }
    auto target = tcp::connect("127.0.0.1", target_, 1000ms);
    if (!target.has_value()) {
      return;
    }
    Pair pair{std::move((*accepted)->stream), std::move(target).value(), {}, false, false};
    for (tcp::Stream* stream : {&pair.dialler, &pair.target}) {
      EXPECT_TRUE(stream->set_blocking().has_value());
      EXPECT_TRUE(stream->set_write_timeout(2s).has_value());
    }
    pairs.push_back(std::move(pair));
  }

  // Passes what waits on each readable side to the other; the end of one side ends the
  // other's writing, as a relay that is not there would.
  static void move_bytes(Pair& pair, bool from_dialler, bool from_target) {
    std::array<std::uint8_t, 65536> buffer{};
    const auto pass = [&](tcp::Stream& from, tcp::Stream& to, bool& done, std::string* sent) {
      const auto got = from.read_some(buffer);
      if (!got.has_value() || *got == 0) {
        done = true;
        ::shutdown(to.fd(), SHUT_WR);
        return;
      }
      const std::span<const std::uint8_t> bytes(buffer.data(), *got);
      if (!to.write_all(bytes).has_value()) {
        done = true;
      }
      if (sent != nullptr && sent->size() < (1u << 20)) {
        sent->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      }
    };
    if (from_dialler && !pair.dialler_done) {
      pass(pair.dialler, pair.target, pair.dialler_done, &pair.sent);
    }
    if (from_target && !pair.target_done) {
      pass(pair.target, pair.dialler, pair.target_done, nullptr);
    }
  }

  bool ended(Pair& pair) {
    if (!pair.dialler_done || !pair.target_done) {
      return false;
    }
    const std::lock_guard lock(mutex_);
    if (recorded_.size() < kKept && !pair.sent.empty()) {
      recorded_.push_back(std::move(pair.sent));
    }
    return true;
  }

  const std::uint16_t target_;
  tcp::Listener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> recorded_;
  std::thread thread_;
};

// The first frame of a recorded session: the dialler's first handshake message.
std::string first_frame(const std::string& session) {
  const std::size_t length =
      (static_cast<std::uint8_t>(session[0]) << 8) | static_cast<std::uint8_t>(session[1]);
  return session.substr(0, 2 + length);
}

// What the stranger sends on one connection, and whether it then goes quiet, ends its
// sending, or waits for the device to hang up.
struct Attempt {
  std::string name;
  std::string bytes;
  enum class After { Wait, EndSending } after = After::Wait;
};

std::string random_bytes(std::mt19937& random, std::size_t count) {
  std::string bytes(count, '\0');
  std::uniform_int_distribution<int> byte(0, 255);
  for (char& c : bytes) {
    c = static_cast<char>(byte(random));
  }
  return bytes;
}

// The stranger's repertoire, built from the recordings of real sessions of the band.
std::vector<Attempt> repertoire(const std::vector<std::string>& recordings, std::mt19937& random) {
  std::vector<Attempt> attempts;
  attempts.push_back({"bytes without a frame", random_bytes(random, 1 + random() % 700)});
  std::string framed = random_bytes(random, 2 + 48);
  framed[0] = 0;
  framed[1] = 48;  // A whole frame the size of a first handshake message.
  attempts.push_back({"a frame of garbage", framed});
  for (const std::string& session : recordings) {
    attempts.push_back({"half a handshake, then silence", first_frame(session)});
    attempts.push_back(
        {"half a handshake, then the end", first_frame(session), Attempt::After::EndSending});
    attempts.push_back({"a recorded session", session});
    std::string cut = session.substr(0, first_frame(session).size() + 40);
    attempts.push_back({"a recorded session cut short", cut, Attempt::After::EndSending});
  }
  return attempts;
}

// How far one connection of the stranger got.
enum class Sent { Nothing, Partly, Whole };

// One connection of the stranger to 127.0.0.1:`port`: sends the attempt's bytes and waits
// for the device to hang up.
Sent try_once(std::uint16_t port, const Attempt& attempt,
              const std::string& source = std::string(kStranger)) {
  auto stream = connect_from(source, port);
  if (!stream.has_value()) {
    return Sent::Nothing;
  }
  if (!stream->set_blocking().has_value() || !stream->set_write_timeout(2s).has_value() ||
      !stream->set_read_timeout(6s).has_value()) {
    return Sent::Partly;
  }
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(attempt.bytes.data()), attempt.bytes.size());
  if (!stream->write_all(bytes).has_value()) {
    return Sent::Partly;
  }
  if (attempt.after == Attempt::After::EndSending) {
    ::shutdown(stream->fd(), SHUT_WR);
  }
  std::array<std::uint8_t, 4096> answer{};
  while (true) {
    const auto got = stream->read_some(answer);
    if (!got.has_value() || *got == 0) {
      return Sent::Whole;
    }
  }
}

// Every problem a device shows: its own and each peer's, while they are not empty.
std::vector<std::string> problems(const bj::value& status) {
  std::vector<std::string> found;
  if (const bj::string& error = status.at("error").as_string(); !error.empty()) {
    found.push_back("eigen fout: " + std::string(error));
  }
  for (const bj::value& peer : status.at("peers").as_array()) {
    if (const bj::string& error = peer.at("error").as_string(); !error.empty()) {
      found.push_back("fout bij " + std::string(peer.at("name").as_string()) + ": " +
                      std::string(error));
    }
  }
  return found;
}

std::uint64_t unproved(Device& device) {
  return bj::value_to<std::uint64_t>(device.status().at("unproved_connections"));
}

// Polls the leader's and the member's status every 20 ms on a thread of its own, so that a
// problem shown for a moment is seen too, until stop() answers every problem seen.
class ProblemWatcher {
 public:
  ProblemWatcher(Device& leader, Device& member) : devices_{&leader, &member} {
    thread_ = std::thread([this] { watch(); });
  }
  ~ProblemWatcher() { stop(); }
  ProblemWatcher(const ProblemWatcher&) = delete;
  ProblemWatcher& operator=(const ProblemWatcher&) = delete;

  std::set<std::string> stop() {
    watching_.store(false);
    if (thread_.joinable()) {
      thread_.join();
    }
    return seen_;
  }

 private:
  void watch() {
    while (watching_.load()) {
      for (std::size_t i = 0; i < 2; ++i) {
        for (const std::string& problem : problems(devices_[i]->status())) {
          seen_.insert((i == 0 ? "leider, " : "lid, ") + problem);
        }
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  Device* const devices_[2];
  std::atomic<bool> watching_{true};
  std::set<std::string> seen_;  // Written by the thread only, read once it has ended.
  std::thread thread_;
};

// The `n`th song of a test, added on the leader and on the member by turns, with the id
// `id`, must reach the other device while the stranger sends.
void expect_song_travels(Device* const (&devices)[2], int n, const std::string& id) {
  Device& from = *devices[n % 2];
  Device& to = *devices[1 - n % 2];
  from.add_song(id, "Lied " + std::to_string(n));
  from.peer().request_sync();
  EXPECT_TRUE(eventually([&] { return to.has_song(id); }, 10s, 5ms))
      << "song " << n << " from " << (n % 2 == 0 ? "the leader" : "the member");
}

TEST(PeerStrangers, AStrangersBytesAreCountedAndNeitherStopTheSongsNorShowAsAProblem) {
  Device leader("peer-stranger-a");
  Device member("peer-stranger-b");
  const std::string code = create_band(leader, "Toetsen");
  // The member reaches the leader through the relay as well, so that the stranger has real
  // sessions of this band to replay.
  RecordingRelay relay(leader.port());
  auto joined = member.peer().api(
      "peer/join",
      bj::value({{"name", "Bas"},
                 {"code", code},
                 {"seeds", bj::array({"127.0.0.1:" + std::to_string(leader.port()),
                                      "127.0.0.1:" + std::to_string(relay.port())})}}));
  ASSERT_TRUE(joined.has_value()) << joined.error();
  ASSERT_TRUE(eventually([&] { return relay.recorded().size() >= 2; }, 20s));
  ASSERT_TRUE(eventually(
      [&] {
        return leader.status().at("peers").as_array().size() == 1 &&
               member.status().at("peers").as_array().size() == 1 &&
               problems(leader.status()).empty() && problems(member.status()).empty();
      },
      20s));
  std::mt19937 random(58);
  const std::vector<Attempt> attempts = repertoire(relay.recorded(), random);
  Device* const devices[] = {&leader, &member};
  const std::uint64_t counted_before[] = {unproved(leader), unproved(member)};

  std::atomic<bool> attacking{true};
  ProblemWatcher watcher(leader, member);
  std::mutex sent_mutex;
  std::map<std::string, int> sent_by_kind;
  std::uint64_t sent[2] = {0, 0};   // Connections that took all the attempt's bytes.
  std::uint64_t tried[2] = {0, 0};  // Connections made.
  std::vector<std::string> missed;  // Sent whole and never counted.
  std::vector<std::thread> strangers;
  for (std::size_t i = 0; i < 2; ++i) {
    strangers.emplace_back([&, i] {
      Device& device = *devices[i];
      const std::uint16_t port = device.port();
      for (std::size_t n = 0; attacking.load(); ++n) {
        const Attempt& attempt = attempts[n % attempts.size()];
        const std::uint64_t before = unproved(device);
        const Sent how = try_once(port, attempt);
        if (how == Sent::Nothing) {
          continue;
        }
        // Counted before the next connection comes, so that none of the stranger's places at
        // the device is still taken when it does.
        const bool counted =
            how == Sent::Whole && eventually([&] { return unproved(device) > before; }, 5s);
        const std::lock_guard lock(sent_mutex);
        ++tried[i];
        if (how == Sent::Whole) {
          ++sent[i];
          ++sent_by_kind[attempt.name];
          if (!counted) {
            missed.push_back(attempt.name + (i == 0 ? " at the leader" : " at the member"));
          }
        }
      }
    });
  }

  const Clock::time_point until = Clock::now() + 15s;
  for (int n = 0; Clock::now() < until; ++n) {
    expect_song_travels(devices, n, song_id(500 + n));
    std::this_thread::sleep_for(500ms);
  }
  attacking.store(false);
  for (std::thread& stranger : strangers) {
    stranger.join();
  }
  const std::set<std::string> seen = watcher.stop();

  for (const Attempt& attempt : attempts) {
    EXPECT_GT(sent_by_kind[attempt.name], 0) << attempt.name;
  }
  EXPECT_TRUE(seen.empty()) << seen.size() << " problems shown, first " << *seen.begin();
  EXPECT_TRUE(missed.empty()) << missed.size() << " not counted, first " << missed.front();
  // Each connection of the stranger counted once, and no session of the band.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "leader" : "member");
    EXPECT_GT(sent[i], 10u);
    const auto within = [&] {
      const std::uint64_t counted = unproved(*devices[i]);
      return counted >= counted_before[i] + sent[i] && counted <= counted_before[i] + tried[i];
    };
    EXPECT_TRUE(eventually(within, 5s))
        << unproved(*devices[i]) << " counted, " << counted_before[i] << " before, " << sent[i]
        << " sent whole, " << tried[i] << " connections";
  }
}

// A dial into `device`, at `port` (its own or a relay's), from the band's address with the
// band code, speaking as `as` does:
// whether the device answered the Hello (a session), and not hung up first as a device with
// no slot free does. It then ends its sending at the message's boundary and reads until the
// device hangs up too, as a band device that is done does.
bool dial_gets_a_session(std::uint16_t port, Device& device, Device& as, const std::string& code) {
  auto stream = tcp::connect("127.0.0.1", port, 1000ms);
  if (!stream.has_value()) {
    return false;
  }
  const config::KeyBytes key = config::decode(code.substr(config::kCodePrefix.size())).value();
  auto opened = wire::Wire::connect(std::move(stream).value(), key, wire::Role::Initiator);
  if (!opened.has_value()) {
    return false;
  }
  auto end = opened->cancellation();
  if (!end.has_value()) {
    return false;
  }
  tcp::Stream connection = std::move(end).value().take();
  session::Hello hello;
  hello.id = as.id();
  hello.name = "Bas";
  hello.port = as.port();
  hello.digest = device.digest();
  const bool answered = opened->send(hello).has_value() && opened->read<bj::value>().has_value();
  ::shutdown(connection.fd(), SHUT_WR);
  std::array<std::uint8_t, 4096> unread{};
  EXPECT_TRUE(connection.set_read_timeout(5s).has_value());
  for (auto got = connection.read_some(unread); got.has_value() && *got > 0;) {
    got = connection.read_some(unread);
  }
  return answered;
}

// The stranger records the first handshake message of a real dial of the band and replays it
// on many connections at once to both devices, again and again, from one address of its own
// or from several: each replay passes the first step of the handshake and then waits for a
// message only the band can send. The band's own dials into either device still get their
// session, the dial the stranger targets among them, the songs travel, and nothing is shown.
class ReplayedHandshakes : public ::testing::TestWithParam<int> {};

TEST_P(ReplayedHandshakes, TurnNoneOfTheBandsDialsAway) {
  Device leader("peer-replay-a");
  Device member("peer-replay-b");
  const std::string code = create_band(leader, "Toetsen");
  join_band(member, "Bas", code, leader);
  ASSERT_TRUE(eventually(
      [&] {
        return leader.status().at("peers").as_array().size() == 1 &&
               member.status().at("peers").as_array().size() == 1 &&
               problems(leader.status()).empty() && problems(member.status()).empty();
      },
      20s));
  std::string replayed;
  {
    RecordingRelay relay(leader.port());
    ASSERT_TRUE(dial_gets_a_session(relay.port(), leader, member, code));
    ASSERT_TRUE(eventually([&] { return !relay.recorded().empty(); }, 10s));
    replayed = first_frame(relay.recorded().front());
  }
  Device* const devices[] = {&leader, &member};
  const std::uint64_t counted_before[] = {unproved(leader), unproved(member)};

  std::atomic<bool> attacking{true};
  ProblemWatcher watcher(leader, member);
  // From each address more replays at once than it may hold unproved, and more than a device
  // has session slots, each one renewed as soon as the device lets it go.
  constexpr int kReplaysAtOnce = Slots::kUnprovedPerAddress + Slots::kIncoming;
  const Attempt replay{"a replayed first handshake message", replayed};
  std::vector<std::thread> strangers;
  for (int address = 0; address < GetParam(); ++address) {
    const std::string source = "127.0.0." + std::to_string(3 + address);
    for (Device* device : devices) {
      for (int i = 0; i < kReplaysAtOnce; ++i) {
        strangers.emplace_back([&, source, port = device->port()] {
          while (attacking.load()) {
            (void)try_once(port, replay, source);
            std::this_thread::sleep_for(10ms);
          }
        });
      }
    }
  }
  // The member's dial into the leader, the direction the stranger floods as much as the
  // other; each dial that the leader hangs up on before its answer is one turned away.
  int dialled = 0;
  int turned_away = 0;
  const Clock::time_point until = Clock::now() + 12s;
  for (int n = 0; Clock::now() < until; ++n) {
    expect_song_travels(devices, n, song_id(700 + n));
    for (int i = 0; i < 4; ++i) {
      ++dialled;
      turned_away += dial_gets_a_session(leader.port(), leader, member, code) ? 0 : 1;
      std::this_thread::sleep_for(100ms);
    }
  }
  attacking.store(false);
  for (std::thread& stranger : strangers) {
    stranger.join();
  }
  const std::set<std::string> seen = watcher.stop();

  EXPECT_EQ(turned_away, 0) << "of " << dialled << " dials of the band";
  EXPECT_TRUE(seen.empty()) << seen.size() << " problems shown, first " << *seen.begin();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_GT(unproved(*devices[i]), counted_before[i] + 10) << (i == 0 ? "leader" : "member");
  }
}

// One address of the stranger's, and as many as fill every unproved place of a device.
INSTANTIATE_TEST_SUITE_P(PeerStrangers, ReplayedHandshakes,
                         ::testing::Values(1, Slots::kUnproved / Slots::kUnprovedPerAddress));

}  // namespace
}  // namespace morvel_peer::testing
