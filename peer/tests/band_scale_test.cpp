// The band at the size it plays at: five devices holding the show library (2,000 songs, 300
// setlists, 9,000 revisions) while one of them edits, and eight devices that stay quiet for a
// minute and then lose one of their number. Every device is a real service on 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "bench/bench_library.h"
#include "core/src/records.h"
#include "peer/tests/peer_fixture.h"
#include "test_support/sanitizers.h"

namespace morvel_peer::testing {
namespace {

namespace bj = boost::json;
namespace show = morvel_show_core::bench;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBroken = "Netwerkverbinding onderbroken";
// How long eight devices may take to all know each other: a few seconds as a rule, but twice
// 30 s with a few such bands at work side by side at a load of 25. What is checked is that
// they do, not how soon.
constexpr auto kLinking = morvel_test_support::sanitized_time(std::chrono::milliseconds(90s));

// The devices in one band: the first creates it, each other joins seeded with every device
// before it; the syncs of all_know_each_other() then make every device dial every other.
void link(std::vector<std::unique_ptr<Device>>& devices) {
  const std::string code = create_band(*devices[0], "Toestel 0");
  std::vector<Device*> seeds{devices[0].get()};
  for (std::size_t i = 1; i < devices.size(); ++i) {
    join_band(*devices[i], "Toestel " + std::to_string(i), code, seeds);
    seeds.push_back(devices[i].get());
  }
}

// Whether every device lists every other one as online.
bool all_know_each_other(std::vector<std::unique_ptr<Device>>& devices) {
  for (auto& device : devices) {
    device->peer().request_sync();
  }
  for (auto& device : devices) {
    int online = 0;
    const bj::value status = device->status();
    for (const bj::value& peer : status.at("peers").as_array()) {
      online += peer.at("online").as_bool() ? 1 : 0;
    }
    if (online != static_cast<int>(devices.size()) - 1) {
      return false;
    }
  }
  return true;
}

// The page's song edit on `device`, then the router's sync request; answers how long the edit
// took, waiting for the controller included.
Clock::duration edit_song(Device& device, int number, int version) {
  const Clock::time_point begin = Clock::now();
  {
    auto controller = device.controller()->lock().value();
    const auto edited =
        controller->api("song/edit", show::show_song_edit(controller->data(), number, version));
    EXPECT_TRUE(edited.has_value()) << edited.error();
  }
  const Clock::duration took = Clock::now() - begin;
  device.peer().request_sync();
  return took;
}

// Every problem sentence in `status` that names a broken connection: the link's own and each
// peer's, with the peer it was for.
std::vector<std::string> broken_connections(const bj::value& status) {
  std::vector<std::string> found;
  if (status.at("error").as_string() == kBroken) {
    found.emplace_back("link");
  }
  for (const bj::value& peer : status.at("peers").as_array()) {
    if (peer.at("error").as_string() == kBroken) {
      found.emplace_back(std::string(peer.at("name").as_string()));
    }
  }
  return found;
}

// What must hold on any machine, however loaded: every edit reaches every device, none fails,
// and the editor's own edit never waits for the band's exchanges to end. How soon the edits
// arrive and how the edit in the band compares with the edit alone are matters of speed,
// measured by peer_bench (BM_ShowLibraryEditUntilEveryDeviceHoldsIt, a band of five among
// them).
TEST(PeerBandScale, FiveDevicesWithTheShowLibraryTakeEachEditSoonAndTheEditorDoesNotWait) {
  const morvel_show_core::Data library = show::show_library();
  std::vector<std::unique_ptr<Device>> devices;
  for (int i = 0; i < 5; ++i) {
    devices.push_back(std::make_unique<Device>("band-show-" + std::to_string(i), library));
  }
  Device& editor = *devices[0];
  link(devices);
  const auto arrival = morvel_test_support::sanitized_time(std::chrono::milliseconds(60s));
  ASSERT_TRUE(eventually([&] { return all_know_each_other(devices); }, arrival, 500ms));
  const auto everywhere = [&](const std::string& digest) {
    return std::all_of(devices.begin(), devices.end(),
                       [&](const auto& device) { return device->digest() == digest; });
  };
  ASSERT_TRUE(eventually([&] { return everywhere(editor.digest()); }, arrival));

  for (int i = 0; i < 10; ++i) {
    const Clock::time_point next = Clock::now() + 1s;
    // While the other devices are held (their controllers locked, so no exchange with them
    // gets past its first step), the editor's edit still ends: an edit that waited for the
    // band to take it, or for an exchange to end, would wait for as long as they are held.
    {
      std::vector<morvel_base::guarded::Guarded<morvel_show_core::Controller>::Locked> held;
      for (std::size_t d = 1; d < devices.size(); ++d) {
        held.push_back(devices[d]->controller()->lock().value());
      }
      auto edit = std::async(std::launch::async, [&] { return edit_song(editor, 200 + i, 2); });
      ASSERT_EQ(edit.wait_for(arrival), std::future_status::ready) << "edit " << i;
    }
    const std::string digest = editor.digest();
    ASSERT_TRUE(eventually([&] { return everywhere(digest); }, arrival)) << "edit " << i;
    std::this_thread::sleep_until(next);
  }
}

// Every device's status, polled every 20 ms until `until`: the broken connections it showed.
std::set<std::string> broken_until(std::vector<std::unique_ptr<Device>>& devices,
                                   Clock::time_point until,
                                   const std::function<void()>& meanwhile = {}) {
  std::set<std::string> seen;
  while (Clock::now() < until) {
    if (meanwhile) {
      meanwhile();
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
      for (const std::string& where : broken_connections(devices[i]->status())) {
        seen.insert("toestel " + std::to_string(i) + " over " + where);
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return seen;
}

// Taking the lead writes a new leadership record, which every other device takes over in its
// next sessions, saving its settings; the sessions each such save ends on purpose, on both
// sides, are no broken connection.
TEST(PeerBandScale, EightDevicesReportNoBrokenLinkWhileTheLeadMovesBetweenThem) {
  std::vector<std::unique_ptr<Device>> devices;
  for (int i = 0; i < 8; ++i) {
    devices.push_back(std::make_unique<Device>("band-lead-" + std::to_string(i)));
  }
  link(devices);
  ASSERT_TRUE(eventually([&] { return all_know_each_other(devices); }, kLinking, 500ms));
  // The joins' own settings saves are behind: wait until no device shows a problem.
  ASSERT_TRUE(eventually(
      [&] {
        return std::all_of(devices.begin(), devices.end(), [](const auto& device) {
          return broken_connections(device->status()).empty();
        });
      },
      20s));

  int leader = 0;
  Clock::time_point next_lead = Clock::now();
  const std::set<std::string> seen = broken_until(devices, Clock::now() + 30s, [&] {
    if (Clock::now() < next_lead) {
      return;
    }
    Device& device = *devices[static_cast<std::size_t>(leader)];
    const auto chosen = device.peer().api("peer/mode", bj::value({{"mode", "lead"}}));
    EXPECT_TRUE(chosen.has_value()) << chosen.error();
    leader = (leader + 3) % static_cast<int>(devices.size());
    next_lead = Clock::now() + 3s;
  });
  EXPECT_TRUE(seen.empty()) << seen.size() << " shown, first " << *seen.begin();
}

TEST(PeerBandScale, EightQuietDevicesReportNoBrokenLinkAndSeeAStoppedOneGo) {
  std::vector<std::unique_ptr<Device>> devices;
  for (int i = 0; i < 8; ++i) {
    devices.push_back(std::make_unique<Device>("band-eight-" + std::to_string(i)));
  }
  link(devices);
  ASSERT_TRUE(eventually([&] { return all_know_each_other(devices); }, kLinking, 500ms));

  // A minute without a change: every device keeps dialling the other seven, and a dial that
  // finds the other's slots full is no broken connection.
  // Polled often enough to see a sentence that shows only until the next session clears it.
  const std::set<std::string> seen = broken_until(devices, Clock::now() + 60s);
  EXPECT_TRUE(seen.empty()) << *seen.begin();

  const std::string stopped = devices.back()->id();
  devices.back()->peer().stop();
  const Clock::time_point at = Clock::now();
  const auto unreachable = [&](Device& device) {
    const bj::value status = device.status();
    for (const bj::value& peer : status.at("peers").as_array()) {
      if (peer.at("id").as_string() == stopped) {
        return !peer.at("online").as_bool() &&
               peer.at("error").as_string() == "Apparaat niet bereikbaar";
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(
      [&] {
        return std::all_of(devices.begin(), devices.end() - 1,
                           [&](const auto& device) { return unreachable(*device); });
      },
      10s));
  EXPECT_LE(Clock::now() - at, 10s);
}

}  // namespace
}  // namespace morvel_peer::testing
