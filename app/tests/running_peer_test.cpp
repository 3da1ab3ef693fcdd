#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/peer_wiring.h"
#include "app/src/show_api.h"
#include "app/tests/band_devices.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "network/src/tcp.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
using morvel_test_support::eventually;
using morvel_test_support::ScopedEnv;

constexpr std::string_view kSongId = "2d4c1a52-43f4-4b0e-9a4a-7f3d2c1e5a61";

using testing_support::bind_text;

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

// A device's peer status as the page reads it.
bj::object peer_status(const AppRuntime& app) {
  const Result<bj::value> status = show_api(app, "peer/status", std::nullopt);
  EXPECT_TRUE(status.has_value()) << status.error();
  return status.has_value() ? status->as_object() : bj::object();
}

// The name under which `status` lists the device `id`; empty when it lists no such device.
std::string listed_name(const bj::object& status, const bj::value& id) {
  for (const bj::value& peer : status.at("peers").as_array()) {
    if (peer.at("id") == id) {
      return std::string(peer.at("name").as_string());
    }
  }
  return {};
}

// The application's runtime is once per process: the first device starts as the application
// does, the second is put together the same way beside it, each with its own data folder and
// its own loopback address, with beacons off. Both start as the page starts them, which names
// each device after the computer, and then take the names typed in the band forms.
TEST(RunningPeerApp, TwoLinkedDevicesShareSongsJournalAndTheTypedNames) {
  const morvel_test_support::TempFolder first_data{"running-peer-a"};
  const morvel_test_support::TempFolder second_data{"running-peer-b"};
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const ScopedEnv no_beacons("MORVEL_PEER_TEST_DISCOVERY", "0");
  const ScopedEnv no_computer_name("COMPUTERNAME", std::nullopt);
  const ScopedEnv no_host_name("HOSTNAME", std::nullopt);
  // The first device starts with a member profile journal; the second has none yet.
  write(first_data.path() / "peer-member-profiles.json", kJournal);

  std::shared_ptr<AppRuntime> first;
  {
    const ScopedEnv bind("MORVEL_PEER_TEST_BIND", testing_support::kAnyLoopbackPort);
    Result<std::shared_ptr<AppRuntime>> started = runtime(first_data.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    first = *started;
  }
  AppRuntime second;
  ASSERT_NO_FATAL_FAILURE(testing_support::start_second_device(second, second_data.path()));
  for (const AppRuntime* device : {first.get(), &second}) {
    const auto initialized = show_api(*device, "device/initialize", std::nullopt);
    ASSERT_TRUE(initialized.has_value()) << initialized.error();
    EXPECT_EQ(initialized->at("state").at("identity").at("name"), bj::value("Mijn apparaat"));
  }

  const auto created = show_api(*first, "peer/create", bj::value({{"name", "Podium links"}}));
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(created->at("state").at("network").at("publish"), bj::value(true));
  EXPECT_EQ(created->at("state").at("network").at("name"), bj::value("Podium links"));
  EXPECT_EQ(created->at("state").at("identity").at("name"), bj::value("Podium links"));
  const auto code = show_api(*first, "peer/code", std::nullopt);
  ASSERT_TRUE(code.has_value()) << code.error();
  const std::uint16_t first_port = testing_support::listening_port(*first);
  const auto joined = show_api(second, "peer/join",
                               bj::value({{"name", "Podium rechts"},
                                          {"code", code->at("code")},
                                          {"seeds", bj::array{bind_text(first_port)}}}));
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(joined->at("state").at("network").at("name"), bj::value("Podium rechts"));
  EXPECT_EQ(joined->at("state").at("identity").at("name"), bj::value("Podium rechts"));

  morvel_show_core::Song song;
  song.id = std::string(kSongId);
  song.title = "Zoutelande";
  const auto saved =
      show_api(*first, "song/edit", bj::value({{"song", song.to_json()}, {"heads", bj::array()}}));
  ASSERT_TRUE(saved.has_value()) << saved.error();

  EXPECT_TRUE(eventually([&] { return holds_song(second); }));
  const auto status = show_api(second, "peer/status", std::nullopt);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->at("configured"), bj::value(true));
  // The sessions' member-profile step brought the journal over, byte for byte.
  const std::filesystem::path journal = second_data.path() / "peer-member-profiles.json";
  EXPECT_TRUE(eventually([&] { return read(journal) == kJournal; }));
  EXPECT_EQ(read(journal), kJournal);

  // Each device lists itself and the other under the typed names. The joined device adopts
  // the one leader it sees and follows it live: the band banner reads "Volgt " and the name
  // the device list gives the followed device.
  const bj::value first_id = peer_status(*first).at("id");
  const bj::value second_id = peer_status(second).at("id");
  EXPECT_TRUE(
      eventually([&] { return listed_name(peer_status(*first), second_id) == "Podium rechts"; }));
  EXPECT_TRUE(eventually([&] {
    const bj::object polled = peer_status(second);
    return polled.at("follow") == first_id && polled.at("following_live") == bj::value(true);
  }));
  const bj::object leading = peer_status(*first);
  const bj::object following = peer_status(second);
  EXPECT_EQ(leading.at("name"), bj::value("Podium links"));
  EXPECT_EQ(following.at("name"), bj::value("Podium rechts"));
  EXPECT_EQ(listed_name(leading, second_id), "Podium rechts");
  EXPECT_EQ(listed_name(following, following.at("follow")), "Podium links");
  for (const auto& [device, name] :
       {std::pair{first.get(), "Podium links"}, std::pair{&second, "Podium rechts"}}) {
    SCOPED_TRACE(name);
    const auto state = show_api(*device, "state", std::nullopt);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->at("identity").at("name"), bj::value(name));
    EXPECT_EQ(state->at("network").at("name"), bj::value(name));
  }
}

// A damaged journal does not stop the peer link at start-up: the page sees its sentence in the
// peer status, the file stays as it is until a new band sets it aside, and the journal works.
TEST(RunningPeerApp, ADamagedMemberJournalLeavesTheLinkRunning) {
  const morvel_test_support::TempFolder data{"running-peer-journal"};
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const ScopedEnv no_beacons("MORVEL_PEER_TEST_DISCOVERY", "0");
  const ScopedEnv bind("MORVEL_PEER_TEST_BIND", testing_support::kAnyLoopbackPort);
  const std::filesystem::path journal = data.path() / "peer-member-profiles.json";
  write(journal, std::string(2'097'153, ' '));
  AppRuntime app;
  app.data_dir = data.path();
  app.controller = std::make_shared<morvel_base::Guarded<morvel_show_core::Controller>>(
      std::string(kControllerPoisoned),
      morvel_show_core::Controller::create(data.path() / "library.json").value());
  ASSERT_TRUE(start_peer(app, nullptr).has_value());
  const auto status = show_api(app, "peer/status", std::nullopt);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->at("error"), bj::value("Profieljournal ongeldig of te groot"));
  EXPECT_EQ(app.peer->member_profile_exchange("band", "Telvi", std::nullopt)->at("member"),
            bj::value("Telvi"));
  EXPECT_EQ(read(journal).size(), 2'097'153u);

  ASSERT_TRUE(show_api(app, "peer/create", bj::value({{"name", "Toetsen"}})).has_value());
  EXPECT_EQ(show_api(app, "peer/status", std::nullopt)->at("error"), bj::value(""));
  EXPECT_FALSE(std::filesystem::exists(journal));
  std::size_t kept = 0;
  for (const auto& item : std::filesystem::directory_iterator(data.path())) {
    if (item.path().filename().string().starts_with("peer-member-profiles.beschadigd-")) {
      kept = read(item.path()).size();
    }
  }
  EXPECT_EQ(kept, 2'097'153u);
}

}  // namespace
}  // namespace morvel_setlist_app_lib
