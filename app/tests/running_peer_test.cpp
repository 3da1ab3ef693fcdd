#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/src/app.h"
#include "app/src/peer_wiring.h"
#include "app/src/show_api.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "network/src/tcp.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using morvel_test_support::ScopedEnv;

constexpr std::string_view kSongId = "2d4c1a52-43f4-4b0e-9a4a-7f3d2c1e5a61";

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
  const auto listener = morvel_network::tcp::Listener::bind_loopback(0);
  EXPECT_TRUE(listener.has_value());
  return listener.has_value() ? listener->port() : 0;
}

std::string bind_text(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// A member profile journal with one entry, as the journal writes it.
constexpr std::string_view kJournal =
    R"({"version":1,"entries":[{"protocol":"morvel-member-profile-lan-1","namespace":"band",)"
    R"("member":"Telvi","confirmed":null,"patches":[{"id":"p1","at":1,"base_revision":null,)"
    R"("section":"preferences","path":["setlist","lyricFont"],"value":24,"remove":false}]}]})";

bool holds_song(const AppRuntime& app) {
  auto controller = app.controller->lock().value();
  for (const auto& song : controller->songs()) {
    if (song.id == kSongId) {
      return true;
    }
  }
  return false;
}

// The application's runtime is once per process: the first device starts as the application
// does, the second is put together the same way beside it, each with its own data folder and
// its own loopback address, with beacons off.
TEST(RunningPeerApp, ASongSavedOnOneDeviceAppearsOnTheOther) {
  const morvel_test_support::TempFolder first_data{"running-peer-a"};
  const morvel_test_support::TempFolder second_data{"running-peer-b"};
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const ScopedEnv no_beacons("MORVEL_PEER_TEST_DISCOVERY", "0");
  const std::uint16_t first_port = free_port();
  // The first device starts with a member profile journal; the second has none yet.
  write(first_data.path() / "peer-member-profiles.json", kJournal);

  std::shared_ptr<AppRuntime> first;
  {
    const ScopedEnv bind("MORVEL_PEER_TEST_BIND", bind_text(first_port));
    Result<std::shared_ptr<AppRuntime>> started = runtime(first_data.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    first = *started;
  }
  AppRuntime second;
  second.data_dir = second_data.path();
  second.controller = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
      std::string(kControllerPoisoned),
      morvel_show_core::Controller::create(second_data.path() / "library.json").value());
  {
    const ScopedEnv bind("MORVEL_PEER_TEST_BIND", bind_text(free_port()));
    ASSERT_TRUE(start_peer(second, nullptr).has_value());
  }

  const auto created = show_api(*first, "peer/create", bj::value({{"name", "Toetsen"}}));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->at("state").at("network").at("publish"), bj::value(true));
  const auto code = show_api(*first, "peer/code", std::nullopt);
  ASSERT_TRUE(code.has_value()) << code.error();
  const auto joined = show_api(second, "peer/join",
                               bj::value({{"name", "Bas"},
                                          {"code", code->at("code")},
                                          {"seeds", bj::array{bind_text(first_port)}}}));
  ASSERT_TRUE(joined.has_value()) << joined.error();

  morvel_show_core::Song song;
  song.id = std::string(kSongId);
  song.title = "Zoutelande";
  const auto saved =
      show_api(*first, "song/edit", bj::value({{"song", song.to_json()}, {"heads", bj::array()}}));
  ASSERT_TRUE(saved.has_value()) << saved.error();

  const auto until = std::chrono::steady_clock::now() + 15s;
  while (!holds_song(second) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(holds_song(second));
  const auto status = show_api(second, "peer/status", std::nullopt);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->at("configured"), bj::value(true));
  // The sessions' member-profile step brought the journal over, byte for byte.
  const std::filesystem::path journal = second_data.path() / "peer-member-profiles.json";
  const auto journal_until = std::chrono::steady_clock::now() + 15s;
  while (read(journal) != kJournal && std::chrono::steady_clock::now() < journal_until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(read(journal), kJournal);
}

// A damaged journal does not stop the peer link at start-up: it stays as it is, refuses to
// take entries, and the page sees its sentence in the peer status.
TEST(RunningPeerApp, ADamagedMemberJournalLeavesTheLinkRunning) {
  const morvel_test_support::TempFolder data{"running-peer-journal"};
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const ScopedEnv no_beacons("MORVEL_PEER_TEST_DISCOVERY", "0");
  const ScopedEnv bind("MORVEL_PEER_TEST_BIND", bind_text(free_port()));
  const std::filesystem::path journal = data.path() / "peer-member-profiles.json";
  write(journal, std::string(2'097'153, ' '));
  AppRuntime app;
  app.data_dir = data.path();
  app.controller = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
      std::string(kControllerPoisoned),
      morvel_show_core::Controller::create(data.path() / "library.json").value());
  ASSERT_TRUE(start_peer(app, nullptr).has_value());
  ASSERT_TRUE(show_api(app, "peer/create", bj::value({{"name", "Toetsen"}})).has_value());
  const auto status = show_api(app, "peer/status", std::nullopt);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->at("error"), bj::value("Profieljournal ongeldig of te groot"));
  EXPECT_EQ(app.peer->member_profile_exchange("band", "Telvi", std::nullopt)->at("member"),
            bj::value("Telvi"));
  EXPECT_EQ(read(journal).size(), 2'097'153u);
}

}  // namespace
}  // namespace morvel_setlist_app_lib
