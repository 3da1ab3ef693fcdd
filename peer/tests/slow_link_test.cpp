// A device that joins a band holding the show library over a slow wifi: network namespaces
// made here, one a device, joined by a bridge whose ports are held to 5 Mbit/s by tc's token
// bucket, each device's threads and sockets in its own namespace. Needs root (ip netns, tc);
// skipped without it. The namespaces carry this run's id, so runs side by side do not meet,
// and they go when the test ends, also on failure.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/random.h"
#include "bench/bench_library.h"
#include "peer/tests/peer_fixture.h"
#include "test_support/sanitizers.h"

namespace morvel_peer::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Runs `command` through the shell; whether it succeeded.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What `command` writes on its standard output.
std::string output_of(const std::string& command) {
  std::string text;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return text;
  }
  std::array<char, 4096> buffer{};
  while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
    text.append(buffer.data(), got);
  }
  ::pclose(pipe);
  return text;
}

// A wifi of `devices` hosts: a namespace for each, holding the end "d" of a veth pair at
// 192.168.79.<1 + its number>, whose other end "h" is a port of a bridge in a namespace of
// its own. Both ends of every pair send at most `rate` (a tc rate, "5mbit").
class SlowWifi {
 public:
  SlowWifi(int devices, const std::string& rate) {
    std::array<std::uint8_t, 4> random{};
    morvel_base::random::fill(random);
    char id[9];
    std::snprintf(id, sizeof id, "%02x%02x%02x%02x", random[0], random[1], random[2], random[3]);
    const std::string prefix = std::string("morvel-slow-") + id;
    hub_ = prefix + "-hub";
    ok_ = run("ip netns add " + hub_) && run("ip -n " + hub_ + " link add br0 type bridge") &&
          run("ip -n " + hub_ + " link set br0 up");
    for (int i = 0; ok_ && i < devices; ++i) {
      const std::string name = prefix + "-" + std::to_string(i);
      const std::string device_end = std::string("mvs") + id + std::to_string(i) + "d";
      const std::string hub_end = std::string("mvs") + id + std::to_string(i) + "h";
      names_.push_back(name);
      ends_.push_back(device_end);
      // Both ends are made inside the namespaces: no interface of the host's is involved.
      ok_ = run("ip netns add " + name) &&
            run("ip link add " + device_end + " netns " + name + " type veth peer name " + hub_end +
                " netns " + hub_) &&
            run("ip -n " + name + " addr add 192.168.79." + std::to_string(i + 1) + "/24 dev " +
                device_end) &&
            run("ip -n " + name + " link set lo up") &&
            run("ip -n " + name + " link set " + device_end + " up") &&
            run("ip -n " + hub_ + " link set " + hub_end + " master br0 up") &&
            limit(name, device_end, rate) && limit(hub_, hub_end, rate);
    }
  }
  ~SlowWifi() {
    // Removing a namespace removes its ends of the pairs, and with them the other ends.
    for (const std::string& name : names_) {
      run("ip netns delete " + name);
    }
    run("ip netns delete " + hub_);
  }
  SlowWifi(const SlowWifi&) = delete;
  SlowWifi& operator=(const SlowWifi&) = delete;

  bool ok() const { return ok_; }
  const std::string& name(int device) const { return names_[static_cast<std::size_t>(device)]; }

  // The bytes device `device` has sent and received so far over its link.
  std::uint64_t bytes(int device) const {
    const std::size_t i = static_cast<std::size_t>(device);
    const bj::value shown =
        bj::parse(output_of("ip -n " + names_[i] + " -s -j link show dev " + ends_[i]));
    const bj::value& stats = shown.at(0).at("stats64");
    return stats.at("tx").at("bytes").to_number<std::uint64_t>() +
           stats.at("rx").at("bytes").to_number<std::uint64_t>();
  }

 private:
  static bool limit(const std::string& name, const std::string& end, const std::string& rate) {
    return run("ip netns exec " + name + " tc qdisc add dev " + end + " root tbf rate " + rate +
               " burst 32kbit latency 400ms");
  }

  std::string hub_;
  std::vector<std::string> names_;
  std::vector<std::string> ends_;
  bool ok_ = false;
};

// Puts the calling thread into the namespace of a device of `wifi` while it lives; the threads it
// starts meanwhile are born there, and so are the sockets they and it make.
class InNamespace {
 public:
  InNamespace(const SlowWifi& wifi, int device)
      : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    const int there = ::open(("/var/run/netns/" + wifi.name(device)).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
    if (there >= 0) {
      ::close(there);
    }
  }
  ~InNamespace() {
    if (entered_) {
      EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0);
    }
    if (home_ >= 0) {
      ::close(home_);
    }
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

Options on_wifi(int device) {
  Options options = loopback();
  options.listen = {{192, 168, 79, static_cast<std::uint8_t>(device + 1)}, 0};
  return options;
}

std::string address_of(int device, std::uint16_t port) {
  return "192.168.79." + std::to_string(device + 1) + ":" + std::to_string(port);
}

// A band of two devices holding the show library (6 MB), and a new device that joins with
// both as seeds. Every device dials every other one it knows, and at 5 Mbit/s the library
// takes about ten seconds alone on the new device's link, twenty when two devices send it at
// once: each session must be let finish while it moves its bytes, and the library should
// cross between two devices once at a time, not in every session of each.
TEST(PeerSlowLink, ADeviceJoiningOverFiveMegabitsHoldsTheShowLibraryWithinAMinute) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for network namespaces and tc";
  }
  constexpr int kJoiner = 2;
  const SlowWifi wifi(3, "5mbit");
  ASSERT_TRUE(wifi.ok()) << "the namespaces could not be made";

  std::vector<std::unique_ptr<Device>> devices(3);
  const morvel_show_core::Data library = morvel_show_core::bench::show_library();
  for (int i = 0; i < 3; ++i) {
    const InNamespace in(wifi, i);
    ASSERT_TRUE(in.entered());
    devices[static_cast<std::size_t>(i)] =
        i == kJoiner
            ? std::make_unique<Device>("slow-joiner", on_wifi(i))
            : std::make_unique<Device>("slow-band-" + std::to_string(i), library, on_wifi(i));
  }
  Device& first = *devices[0];
  Device& second = *devices[1];
  Device& joiner = *devices[kJoiner];
  const std::size_t library_bytes = first.controller()->lock().value()->store_text().size();
  std::string code;
  {
    const InNamespace in(wifi, 0);
    code = create_band(first, "Toestel 0");
  }
  const std::uint16_t first_port = first.port();
  const auto join = [&](int device, bj::array seeds) {
    const InNamespace in(wifi, device);
    const auto joined = devices[static_cast<std::size_t>(device)]->peer().api(
        "peer/join", bj::value({{"name", "Toestel " + std::to_string(device)},
                                {"code", code},
                                {"seeds", std::move(seeds)}}));
    ASSERT_TRUE(joined.has_value()) << joined.error();
  };
  ASSERT_NO_FATAL_FAILURE(join(1, bj::array{address_of(0, first_port)}));
  const auto patience = morvel_test_support::sanitized_time(std::chrono::milliseconds(60s));
  ASSERT_TRUE(eventually(
      [&] {
        second.peer().request_sync();
        const bj::value peers = first.status().at("peers");
        return first.digest() == second.digest() && !peers.as_array().empty() &&
               peers.at(0).at("online").as_bool();
      },
      patience, 250ms));

  const std::uint16_t second_port = second.port();
  const std::uint64_t before = wifi.bytes(kJoiner);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(
      join(kJoiner, bj::array{address_of(0, first_port), address_of(1, second_port)}));
  const std::string digest = first.digest();
  const bool held = eventually([&] { return joiner.digest() == digest; }, patience, 250ms);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::uint64_t moved = wifi.bytes(kJoiner) - before;
  EXPECT_TRUE(held) << "after " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                    << " s the joining device does not hold the library; " << moved
                    << " bytes went over its link";
  EXPECT_LE(moved, 3 * library_bytes)
      << moved << " bytes over the joining device's link for a library of " << library_bytes;
  std::printf("the library (%zu bytes) held after %.1f s, %llu bytes over the link\n",
              library_bytes, std::chrono::duration<double>(took).count(),
              static_cast<unsigned long long>(moved));
  // Each device goes in its namespace, where its threads end.
  for (int i = 2; i >= 0; --i) {
    const InNamespace in(wifi, i);
    devices[static_cast<std::size_t>(i)].reset();
  }
}

}  // namespace
}  // namespace morvel_peer::testing
