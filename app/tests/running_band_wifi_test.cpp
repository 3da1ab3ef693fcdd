// The band's wifi as it drops on stage: the running application alone on its network, on its
// real ports, and two phones and a tablet (Debian's chromium) on another network joined to
// it by one veth pair (app/tests/band_wifi_netns.sh makes both; in one namespace a link taken
// down would change nothing, the namespace still reaching its own address). The browsers open
// the desktop's local address; the wifi drops by the phones' end of the pair going down while
// the desktop steps through the set every 6 s.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/browser_bridge.h"
#include "app/src/show_api.h"
#include "app/tests/bridge_authority.h"
#include "app/tests/chromium_driver.h"
#include "app/tests/local_ticket.h"
#include "app/tests/song_edits.h"
#include "test_support/eventually.h"
#include "test_support/sanitizers.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chromium_driver::Chromium;
using Clock = std::chrono::steady_clock;
using morvel_test_support::eventually;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

constexpr int kSongs = 12;
constexpr auto kStepEvery = 6s;

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

std::string song_id(int index) {
  char id[40];
  std::snprintf(id, sizeof id, "7a1f0c3a-0b7d-4c55-9a63-0000000002%02d", index);
  return id;
}

// Titles in the list's order: "Setnummer 01" to "Setnummer 12".
std::string song_title(int index) {
  char title[24];
  std::snprintf(title, sizeof title, "Setnummer %02d", index + 1);
  return title;
}

// How long is left of `bound` (stretched for a sanitized build) since `since`, in ms.
int left_of(Clock::time_point since, std::chrono::milliseconds bound) {
  const auto left = morvel_test_support::sanitized_time(bound) - (Clock::now() - since);
  return static_cast<int>(
      std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
}

// The page cut off from the band: it says the band device is out of reach, claims to follow
// nobody, and no line of it speaks of a command.
constexpr std::string_view kCutOff =
    "(() => { const text = (id) => document.getElementById(id)?.textContent ?? ''; "
    "const source = document.getElementById('webSource'); "
    "return document.getElementById('webPanel')?.dataset.stage === 'offline' && "
    "text('webStatus') === 'Bandtoestel niet bereikbaar' && "
    "text('peerBanner') === 'Bandtoestel niet bereikbaar' && "
    "!text('peerBanner').includes('Volgt') && (source.hidden || !text('webSource')) && "
    "!/opdracht/i.test(text('webError') + text('webLost') + text('peerBanner')); })()";

// The page on `title` and saying whom it follows.
std::string following(std::string_view title) {
  return "document.getElementById('title').textContent === '" + std::string(title) +
         "' && document.getElementById('webPanel')?.dataset.stage === 'ready' && "
         "(document.getElementById('peerBanner')?.textContent ?? '').startsWith('Volgt ')";
}

class BandWifi : public ::testing::Test {
 protected:
  struct Device {
    std::string name;
    int width;
    int height;
    bool touch;
    std::string browser_id;
    std::unique_ptr<Chromium> chromium;
  };

  void SetUp() override {
    if (phones_.empty()) {
      GTEST_SKIP() << "runs in the two network namespaces of band_wifi_netns.sh (ctest)";
    }
    ::signal(SIGPIPE, SIG_IGN);  // A driver that died must fail the test, not end it.
    Result<std::shared_ptr<AppRuntime>> started = runtime(data_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = *started;
  }
  Result<bj::value> call(std::string_view path, std::optional<bj::value> body = std::nullopt) {
    return show_api(*app_, path, std::move(body));
  }
  bj::value status() {
    const Result<bj::value> answer = call("bridge/status");
    return answer.has_value() ? *answer : bj::value();
  }
  // The index of the desktop's current song, or -1.
  int current_index() {
    const Result<bj::value> state = call("state");
    if (!state.has_value() || !state->at("current").is_string()) {
      return -1;
    }
    for (int index = 0; index < kSongs; ++index) {
      if (state->at("current") == bj::value(song_id(index))) {
        return index;
      }
    }
    return -1;
  }
  // The desktop's step, as its leader takes one; after the last song the set starts again.
  void step() {
    const int current = current_index();
    const Result<bj::value> moved = current < 0 || current + 1 >= kSongs
                                        ? call("song/select", bj::value{{"id", song_id(0)}})
                                        : call("song/step", bj::value{{"direction", 1}});
    ASSERT_TRUE(moved.has_value()) << moved.error();
    last_step_ = Clock::now();
  }
  // Lets the time pass until `until`, the desktop stepping every 6 s meanwhile.
  void steps_until(Clock::time_point until) {
    while (Clock::now() < until) {
      const Clock::time_point next = last_step_ + kStepEvery;
      if (Clock::now() >= next) {
        ASSERT_NO_FATAL_FAILURE(step());
        continue;
      }
      std::this_thread::sleep_until(std::min(next, until));
    }
  }
  // The phones' end of the pair down or up: the band's wifi on the phones goes or comes back.
  void wifi(bool up) {
    const std::string command = "ip -n '" + phones_ + "' link set '" +
                                env_text("MORVEL_WIFI_PHONES_LINK") + "' " + (up ? "up" : "down");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void expect_rows_readable(Device& device, std::string_view when) {
    const std::optional<bj::value> drawn = device.chromium->send(
        bj::object{{"op", "contrast"}, {"selector", "#songs .song-button"}, {"limit", 4}});
    ASSERT_TRUE(drawn.has_value() && drawn->is_array());
    EXPECT_FALSE(drawn->as_array().empty()) << device.name << " " << when;
    for (const bj::value& row : drawn->as_array()) {
      EXPECT_GE(row.at("ratio").to_number<double>(), 7.0)
          << device.name << " " << when << ": " << bj::serialize(row);
    }
  }
  void shoot(Device& device, std::string_view moment) {
    fs::create_directories(MORVEL_SCREENSHOT_FOLDER);
    const std::string file =
        (fs::path(MORVEL_SCREENSHOT_FOLDER) /
         ("band-wifi-" + device.name + "-" + std::string(moment) + "-" +
          std::to_string(device.width) + "x" + std::to_string(device.height) + ".png"))
            .string();
    ASSERT_TRUE(device.chromium->send(bj::object{
        {"op", "screenshot"}, {"width", device.width}, {"height", device.height}, {"file", file}}));
  }

  const std::string phones_ = env_text("MORVEL_WIFI_PHONES_NETNS");
  const TempFolder data_{"band-wifi"};
  const TempFolder authority_{"band-wifi-authority"};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"};
  // No bound test address: the bridge takes its real ports on the desktop's interfaces.
  const ScopedEnv no_web_bind_{"MORVEL_BROWSER_TEST_BIND", std::nullopt};
  // No system bus: nothing is announced through a daemon of the machine's.
  const ScopedEnv no_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/morvel-test-bus"};
  std::shared_ptr<AppRuntime> app_;
  Clock::time_point last_step_ = Clock::now();
};

// A 30 s and a 60 s drop while the desktop steps every 6 s: at once after the drop every
// browser says the band device is out of reach and follows nobody, without a word of a
// command; cut off, the song rows take a tap and read at 7:1 or better; at once after the
// wifi's return every browser is on the desktop's song and follows it again; no reload, and
// the browsers keep their records. On an idle machine "at once" is within 2 s of the drop and
// 3 s of the return; the bounds below leave a loaded machine's browsers room and still sit
// well under what a missed event costs (the 12 s reply limit, the back-off's 16 s and more).
constexpr std::chrono::seconds kToldBound{6};
constexpr std::chrono::seconds kBackBound{8};
TEST_F(BandWifi, ADroppedWifiIsToldAtOnceAndFollowedAgainAtOnce) {
  for (int index = 0; index < kSongs; ++index) {
    ASSERT_TRUE(call("song/edit", testing_support::song_edit(app_->controller, song_id(index),
                                                             song_title(index)))
                    .has_value());
  }
  ASSERT_TRUE(call("song/select", bj::value{{"id", song_id(0)}}).has_value());
  const Result<bj::value> request = call("bridge/certificate-request");
  ASSERT_TRUE(request.has_value()) << request.error();
  ASSERT_TRUE(call("bridge/install-certificate",
                   bj::parse(bridge_authority::signed_bundle(authority_.path(), *request)))
                  .has_value());
  ASSERT_TRUE(eventually([&] { return status().as_object().contains("local_url"); }, 20s));
  const std::string local_url(status().at("local_url").as_string());

  std::vector<Device> devices;
  devices.push_back({"phone-a", 390, 844, true, "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e21", nullptr});
  devices.push_back({"phone-b", 390, 844, true, "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e22", nullptr});
  devices.push_back({"tablet", 768, 1024, false, "9c0d1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e23", nullptr});
  for (Device& device : devices) {
    device.chromium = std::make_unique<Chromium>(phones_);
    Chromium& browser = *device.chromium;
    ASSERT_TRUE(browser.send(bj::object{
        {"op", "launch"},
        {"resolverRules", "MAP *.morvel.local " + env_text("MORVEL_WIFI_DESKTOP_ADDRESS")}}));
    ASSERT_TRUE(browser.send(bj::object{{"op", "viewport"},
                                        {"width", device.width},
                                        {"height", device.height},
                                        {"touch", device.touch}}));
    ASSERT_TRUE(browser.send(
        bj::object{{"op", "open"},
                   {"url", local_url + "#local=" +
                               local_ticket::uri_component(local_ticket::local_ticket_json(
                                   authority_.path(), device.browser_id))}}));
  }
  for (Device& device : devices) {
    ASSERT_TRUE(
        device.chromium->wait("document.getElementById('webPanel')?.dataset.stage === 'ready' && "
                              "document.body.dataset.ready === 'true'",
                              60'000))
        << device.name << " " << device.chromium->text_of("webError") << " "
        << bj::serialize(device.chromium
                             ->eval("[location.href.slice(0, 60), document.body?.dataset.ready, "
                                    "document.getElementById('webPanel')?.dataset.stage, "
                                    "document.getElementById('webStatus')?.textContent]")
                             .value_or(nullptr))
        << " " << device.chromium->console();
    // A marker that a reload would lose.
    ASSERT_TRUE(device.chromium->eval("window.notReloaded = true"));
  }
  ASSERT_NO_FATAL_FAILURE(step());
  for (Device& device : devices) {
    EXPECT_TRUE(device.chromium->wait(following(song_title(current_index())), 20'000))
        << device.name << " " << device.chromium->text_of("peerBanner");
  }

  // The last drop is as when the desktop restarts: back on the song it had, without a step,
  // longer than following counts as live; the band line must say "Volgt" once connected.
  struct Drop {
    std::chrono::seconds span;
    bool stepping;
  };
  for (const Drop drop : {Drop{30s, true}, Drop{60s, true}, Drop{12s, false}}) {
    SCOPED_TRACE(std::to_string(drop.span.count()) + " s without wifi");
    ASSERT_NO_FATAL_FAILURE(step());
    if (!drop.stepping) {
      for (Device& device : devices) {
        EXPECT_TRUE(device.chromium->wait(following(song_title(current_index())), 10'000))
            << device.name;
      }
    }
    ASSERT_NO_FATAL_FAILURE(wifi(false));
    const Clock::time_point dropped = Clock::now();
    for (Device& device : devices) {
      EXPECT_TRUE(device.chromium->wait(kCutOff, left_of(dropped, kToldBound)))
          << device.name << ": " << device.chromium->text_of("webStatus") << " | "
          << device.chromium->text_of("peerBanner") << " | "
          << device.chromium->text_of("webError");
    }
    EXPECT_LT(Clock::now() - dropped, morvel_test_support::sanitized_time(2s));
    for (Device& device : devices) {
      ASSERT_NO_FATAL_FAILURE(shoot(device, "cut-off-" + std::to_string(drop.span.count())));
    }

    if (!drop.stepping) {
      std::this_thread::sleep_until(dropped + drop.span);  // The desktop away, its song kept.
    } else {
      // Cut off, each chooses its own songs again, and the list reads as when connected.
      ASSERT_NO_FATAL_FAILURE(steps_until(dropped + 8s));
      for (Device& device : devices) {
        EXPECT_TRUE(device.chromium->wait(
            "document.querySelectorAll('#songs .song-button:disabled').length === 0", 6'000))
            << device.name;
        ASSERT_NO_FATAL_FAILURE(expect_rows_readable(device, "cut off"));
        ASSERT_TRUE(device.chromium->send(bj::object{
            {"op", "tap"}, {"selector", "#songs .song-button[data-id='" + song_id(9) + "']"}}));
        EXPECT_TRUE(device.chromium->wait(
            "document.getElementById('title').textContent === '" + song_title(9) + "'", 5'000))
            << device.name << " " << device.chromium->text_of("title");
      }
    }

    // The wifi comes back right after a step, so the desktop's song stays for 6 s.
    if (drop.stepping) {
      ASSERT_NO_FATAL_FAILURE(steps_until(dropped + drop.span));
      ASSERT_NO_FATAL_FAILURE(step());
    }
    const std::string title = song_title(current_index());
    ASSERT_NO_FATAL_FAILURE(wifi(true));
    const Clock::time_point back = Clock::now();
    for (Device& device : devices) {
      EXPECT_TRUE(device.chromium->wait(following(title), left_of(back, kBackBound)))
          << device.name << ": " << device.chromium->text_of("title") << " | "
          << device.chromium->text_of("peerBanner") << " | "
          << device.chromium->text_of("webError");
    }
    EXPECT_LT(Clock::now() - back, morvel_test_support::sanitized_time(3s));
    for (Device& device : devices) {
      ASSERT_NO_FATAL_FAILURE(expect_rows_readable(device, "back"));
      ASSERT_NO_FATAL_FAILURE(shoot(device, "back-" + std::to_string(drop.span.count())));
    }
  }

  // No reload, and nothing of the library went with the wifi.
  for (Device& device : devices) {
    EXPECT_EQ(device.chromium->eval("window.notReloaded === true"), bj::value(true)) << device.name;
    const std::optional<bj::value> keys = device.chromium->stored_record_keys();
    ASSERT_TRUE(keys.has_value() && keys->is_array()) << device.name;
    bool library = false;
    for (const bj::value& key : keys->as_array()) {
      library = library || key == bj::value("setlist");
    }
    EXPECT_TRUE(library) << device.name << " " << bj::serialize(*keys);
    const std::string console = device.chromium->console();
    EXPECT_EQ(console.find("exception:"), std::string::npos) << device.name << " " << console;
  }
}

}  // namespace
}  // namespace morvel_setlist_app_lib
