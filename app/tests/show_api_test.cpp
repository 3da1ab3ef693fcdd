#include "app/src/show_api.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/peer_wiring.h"
#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/random.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/tests/controller_test_access.h"
#include "test_support/band_mixer.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_show_core::Controller;
using morvel_show_core::Setlist;
using morvel_show_core::Song;
using morvel_test_support::ScopedEnv;

constexpr std::string_view kSongA = "6f1c2a4e-0b7d-4c55-9a63-00000000000a";
constexpr std::string_view kSongB = "6f1c2a4e-0b7d-4c55-9a63-00000000000b";
constexpr std::string_view kSet = "9b2d7e10-3c4f-4a1b-8e2d-000000000001";
constexpr std::string_view kUnknown = "Onbekende diredadiactie";
constexpr std::string_view kStale = "Dit item is gewijzigd. Lees de versies opnieuw.";

bj::value object(std::initializer_list<std::pair<bj::string_view, bj::value>> members) {
  bj::object made;
  for (const auto& [key, value] : members) {
    made.emplace(key, value);
  }
  return made;
}

bj::value text(std::string_view value) { return bj::string(value); }

Song song(std::string_view id, std::string_view title) {
  Song made;
  made.id = std::string(id);
  made.title = std::string(title);
  return made;
}

// A runtime with a real controller on a library.json in a fresh temporary folder, and sync
// hooks that count the requests the router makes.
class RouterTest : public ::testing::Test {
 protected:
  // An ASSERT in a helper ends just the helper. The wrapper passes the failure on, so a library
  // that did not open stops the test here.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_library());
    app_.sync.peer = [this] { ++peer_syncs_; };
    app_.sync.cloud = [this] { ++cloud_syncs_; };
  }

  // A new controller on a new, empty library.
  void open_library() {
    // remove_all also clears a folder of this name and does not mind when nothing is there, as on
    // the first call.
    fs::remove_all(folder_ / "library.json");
    app_.data_dir = folder_;
    Result<Controller> made = Controller::create(folder_ / "library.json");
    ASSERT_TRUE(made.has_value()) << made.error();
    // A new guard replaces the old one, so a poisoned state does not carry over either. Its
    // sentence is what calls get once a fault has poisoned it.
    app_.controller = std::make_shared<morvel_base::Guarded<Controller>>(
        std::string(kControllerPoisoned), std::move(made).value());
  }

  Result<bj::value> call(std::string_view path, std::optional<bj::value> body = std::nullopt) {
    return show_api(app_, path, std::move(body));
  }
  // `call` that must succeed.
  bj::value answer(std::string_view path, std::optional<bj::value> body = std::nullopt) {
    // On failure this notes the error and returns null instead of stopping, since a function with
    // a result cannot use ASSERT. Calling at() on that null throws, so some tests check
    // is_object() first.
    Result<bj::value> answered = call(path, std::move(body));
    EXPECT_TRUE(answered.has_value()) << path << ": " << answered.error();
    return answered.has_value() ? std::move(answered).value() : bj::value();
  }

  // The store's current versions for one key, such as "song:" and an id. It takes the controller's
  // lock itself, so a caller that needs the lock too reads the heads first.
  bj::value heads(std::string_view key) {
    bj::array list;
    auto controller = app_.controller->lock();
    for (const std::string& head : (*controller)->data().store.heads(key)) {
      list.emplace_back(head);
    }
    return list;
  }
  // Names the versions the edit is based on as they are at this moment. Built before another edit
  // of the same song, the body would be refused as stale.
  bj::value song_edit(const Song& record) {
    return object({{"song", record.to_json()}, {"heads", heads("song:" + record.id)}});
  }
  bj::value controller_state() {
    auto controller = app_.controller->lock();
    return (*controller)->state();
  }
  void reset_syncs() {
    peer_syncs_ = 0;
    cloud_syncs_ = 0;
  }
  std::string library_text() {
    Result<std::string> text = morvel_base::files::read_file(folder_ / "library.json", 1 << 24);
    return text.has_value() ? *text : std::string();
  }

  const morvel_test_support::TempFolder temp_{"show-api"};  // Outlives the runtime.
  const fs::path folder_ = temp_.path();
  // From here the order counts: the fixed clock and randomness are in place before the runtime is
  // made and last until it is gone. 1,700,000,000,000 ms is 2023-11-14T22:13:20Z, the time the
  // agenda test expects.
  morvel_base::clock::ScopedWallClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};
  morvel_base::random::ScopedRandomOverride random_{23};
  AppRuntime app_;
  int peer_syncs_ = 0;
  int cloud_syncs_ = 0;
};

// The application state as this build makes it: the controller's state, the gateway off.
bj::value expected_state(bj::value controller_state) {
  controller_state.as_object()["gateway"] = object({{"enabled", false}});
  return controller_state;
}

using ShowApi = RouterTest;

TEST_F(ShowApi, StateIsTheControllerStateWithTheGatewayOff) {
  const bj::value state = answer("state");
  EXPECT_TRUE(morvel_base::json::equal(state, expected_state(controller_state())))
      << bj::serialize(state);
  EXPECT_TRUE(state.as_object().contains("playback_songs"));
  EXPECT_EQ(peer_syncs_ + cloud_syncs_, 0);
}

TEST_F(ShowApi, SongEditIsSavedAndAnsweredWithTheApplicationState) {
  const bj::value state = answer("song/edit", song_edit(song(kSongA, "Zoutelande")));
  EXPECT_TRUE(morvel_base::json::equal(state, expected_state(controller_state())));
  EXPECT_EQ(state.at("songs").as_array().size(), 1u);

  // A second controller reads the file anew, which shows that the edit reached the disk and not
  // just memory.
  const Result<Controller> reopened = Controller::create(folder_ / "library.json");
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  ASSERT_EQ(reopened->songs().size(), 1u);
  EXPECT_EQ(reopened->songs()[0].title, "Zoutelande");
}

TEST_F(ShowApi, ActionsAnswerTheApplicationStateByteForByte) {
  answer("song/edit", song_edit(song(kSongA, "Zoutelande")));
  // `body` is a function and not a value because it can read the heads: run in the loop, it sees
  // what the cases before it changed.
  struct Case {
    std::string_view name, path;
    std::function<bj::value()> body;
    std::function<const bj::value&(const bj::value&)> state;  // Where the answer holds it.
  };
  // The written return type matters. Without it the lambda would return a copy, and the reference
  // that std::function hands on would point to a value already gone.
  const auto bare = [](const bj::value& answered) -> const bj::value& { return answered; };
  const auto member = [](const bj::value& answered) -> const bj::value& {
    return answered.at("state");
  };
  const Case cases[] = {
      {"bare snapshot", "song/edit", [&] { return song_edit(song(kSongA, "Dansen")); }, bare},
      {"the same edit again", "song/edit", [&] { return song_edit(song(kSongA, "Dansen")); }, bare},
      {"state member", "song/select",
       [&] {
         return object({{"id", bj::string(kSongA)}});
       },
       member},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bj::value answered = answer(c.path, c.body());
    EXPECT_EQ(morvel_base::json::record_text(c.state(answered)),
              morvel_base::json::record_text(expected_state(controller_state())));
  }
}

// The counts follow two rules: a changed library digest asks both the peer and the cloud, and some
// paths ask without a change. Selecting or stepping moves no digest and asks the peer alone, 1 and
// 0; a rename asks both even when the name stays, 1 and 1. Refusals, previews and exports ask
// neither.
TEST_F(ShowApi, AsksForSyncsByTheDigestAndThePath) {
  answer("song/edit", song_edit(song(kSongA, "Zoutelande")));
  Setlist set;
  set.id = std::string(kSet);
  set.name = "Zomer";
  set.songs = {std::string(kSongA)};
  answer("set/save", object({{"set", set.to_json()}, {"heads", bj::array()}}));

  struct Case {
    std::string_view name;
    std::string_view path;
    std::function<bj::value()> body;
    int peer, cloud;
    // None means the call must succeed, with the preview path excepted below.
    std::optional<std::string_view> refusal;
  };
  const auto none = [] { return bj::value(bj::object()); };
  // The order matters: the song and set saved above are there to select, and the second rename
  // repeats the name the first one gave.
  const Case cases[] = {
      {"a changing edit asks both", "song/edit", [&] { return song_edit(song(kSongB, "Ik wil")); },
       1, 1, std::nullopt},
      {"a refused edit asks none", "song/edit",
       [&] {
         // The song exists by now, so an empty list of heads names no version to build on and the
         // edit is refused.
         return object({{"song", song(kSongA, "Anders").to_json()}, {"heads", bj::array()}});
       },
       0, 0, kStale},
      {"set/select with an unchanged digest: the peer only", "set/select",
       [] {
         return object({{"id", text(kSet)}});
       },
       1, 0, std::nullopt},
      {"song/select: the peer only", "song/select",
       [] {
         return object({{"id", text(kSongA)}});
       },
       1, 0, std::nullopt},
      {"song/step: the peer only", "song/step",
       [] {
         return object({{"direction", 1}});
       },
       1, 0, std::nullopt},
      {"device/rename asks both", "device/rename",
       [] {
         return object({{"name", "Podium"}});
       },
       1, 1, std::nullopt},
      {"device/rename to the same name still asks both", "device/rename",
       [] {
         return object({{"name", "Podium"}});
       },
       1, 1, std::nullopt},
      {"an unchanged digest off the list asks none", "link/set",
       [] {
         return object({{"enabled", false}});
       },
       0, 0, std::nullopt},
      {"set/plan", "set/plan",
       [] {
         return object({{"id", text(kSet)}});
       },
       0, 0, std::nullopt},
      {"sync/export", "sync/export", none, 0, 0, std::nullopt},
      {"sync/export_text", "sync/export_text", none, 0, 0, std::nullopt},
      {"song/delete_preview", "song/delete_preview",
       [] {
         return object({{"id", text(kSongA)}});
       },
       0, 0, std::nullopt},
      {"a path with preview", "agenda/preview_ics", none, 0, 0, std::nullopt},
      {"an unknown path", "output/arm", none, 0, 0, kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts start from zero for each case, or a sync asked earlier would be added to this one.
    reset_syncs();
    const Result<bj::value> answered = call(c.path, c.body());
    if (c.refusal.has_value()) {
      ASSERT_FALSE(answered.has_value());
      EXPECT_EQ(answered.error(), *c.refusal);
    } else if (c.path != "agenda/preview_ics") {  // Its answer depends on the body only.
      EXPECT_TRUE(answered.has_value()) << answered.error();
    }
    EXPECT_EQ(peer_syncs_, c.peer);
    EXPECT_EQ(cloud_syncs_, c.cloud);
  }
}

TEST_F(ShowApi, AnswersWithoutTheServicesThatDoNotRunYet) {
  EXPECT_TRUE(morvel_base::json::equal(answer("gateway/status"), object({{"enabled", false}})));
  // These get the same sentence as a path that does not exist, because the fixture starts none of
  // the services behind them.
  for (const std::string_view path :
       {"output/arm", "output/status", "peer/mode", "peer/status", "cloud/status", "bridge/pair"}) {
    SCOPED_TRACE(path);
    const Result<bj::value> answered = call(path, object({}));
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), kUnknown);
  }
  // The member profile over the band network needs the application's own runtime.
  const Result<bj::value> lan = call("member-profile/lan", object({{"snapshot", nullptr}}));
  ASSERT_FALSE(lan.has_value());
  EXPECT_EQ(lan.error(), "Diredadi is nog niet gestart");
  reset_syncs();
  // Nothing was changed in this test, so both hooks run because the path asks for it.
  EXPECT_TRUE(morvel_base::json::equal(answer("sync/now"), expected_state(controller_state())));
  EXPECT_EQ(peer_syncs_, 1);
  EXPECT_EQ(cloud_syncs_, 1);
}

TEST_F(ShowApi, OpensTheAgendaManagementPageWithoutWaiting) {
  // A stand-in for the desktop's "open" tool that notes what it was asked to open.
  const fs::path tools = folder_ / "bin";
  fs::create_directories(tools);
  const fs::path opened = folder_ / "opened";
  {
    // The block closes the file before it is used: its text must be written out, and Linux refuses
    // to run a file still open for writing.
    std::ofstream tool(tools / "xdg-open");
    // The script writes the address to a .part file and renames it, so the loop below cannot find
    // a half-written one. It calls mv by its full path because PATH holds just the tools folder
    // when it runs.
    tool << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".part'\n/bin/mv '"
         << opened.string() << ".part' '" << opened.string() << "'\n";
  }
  fs::permissions(tools / "xdg-open", fs::perms::owner_all);
  {
    // Lasts for this one call; the old PATH is back at the end of the block, and a tool already
    // started keeps the one it was given.
    const ScopedEnv path("PATH", tools.string());
    EXPECT_TRUE(
        morvel_base::json::equal(answer("cloud/open_management"), object({{"opened", true}})));
  }
  // The reply comes without waiting for the tool, so the test polls for its file, for ten seconds
  // at most. Past that the read below fails and ends the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(opened) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Result<std::string> target = morvel_base::files::read_file(opened, 1024);
  ASSERT_TRUE(target.has_value()) << target.error();
  EXPECT_EQ(*target, "https://app.morvel.nl/bandagenda/app");

  // This folder is never made, so there is no xdg-open to find and the start itself fails.
  const ScopedEnv path("PATH", (folder_ / "empty").string());
  const Result<bj::value> failed = call("cloud/open_management");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Browser kon niet openen");
}

TEST_F(ShowApi, BodyNullIsNoBody) {
  // "song/step" without a body is refused by the controller's own check, the same for null.
  const Result<bj::value> without = call("song/step");
  const Result<bj::value> with_null = call("song/step", bj::value(nullptr));
  ASSERT_FALSE(without.has_value());
  ASSERT_FALSE(with_null.has_value());
  EXPECT_EQ(without.error(), with_null.error());
}

TEST_F(ShowApi, APoisonedControllerAsksForARestart) {
  // The throw happens while the controller is held, after which the guard counts it as poisoned.
  // The exception still reaches the caller, hence the empty catch.
  try {
    (void)app_.controller->with([](Controller&) -> int { throw std::runtime_error("fault"); });
  } catch (const std::runtime_error&) {
  }
  for (const std::string_view path :
       {"state", "song/edit", "sync/now", "device/initialize", "agenda/refresh", "sync/export"}) {
    SCOPED_TRACE(path);
    const Result<bj::value> answered = call(path, object({}));
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), "Herstart de diredadi-app");
  }
  // decorate needs the controller too, to put the present state in place of the old one, so it
  // fails the same way.
  const Result<bj::value> decorated = decorate(app_, object({{"state", object({})}}));
  ASSERT_FALSE(decorated.has_value());
  EXPECT_EQ(decorated.error(), "Herstart de diredadi-app");
}

using Decorate = RouterTest;

TEST_F(Decorate, ReplacesStateSnapshotsAndKeepsTheirWarning) {
  const bj::value app_state_now = expected_state(controller_state());
  bj::value bare_with_warning = controller_state();
  bare_with_warning.as_object()["warning"] = "Sorvane niet bereikbaar";
  bj::value app_with_warning = app_state_now;
  app_with_warning.as_object()["warning"] = "Sorvane niet bereikbaar";

  struct Case {
    std::string_view name;
    bj::value answer;
    bj::value decorated;
  };
  // A snapshot is exchanged when it is the whole answer or its state member. A null warning is
  // kept as null and not dropped, and answers of another shape, such as a state that is text, an
  // array or null, come back as they were.
  const Case cases[] = {
      {"state member",
       object({{"state", controller_state()}, {"warning", "Sorvane niet bereikbaar"}}),
       object({{"state", app_state_now}, {"warning", "Sorvane niet bereikbaar"}})},
      {"bare snapshot", controller_state(), app_state_now},
      {"bare snapshot with a warning", bare_with_warning, app_with_warning},
      {"bare snapshot with a null warning",
       [&] {
         bj::value bare = controller_state();
         bare.as_object()["warning"] = nullptr;
         return bare;
       }(),
       [&] {
         bj::value decorated = app_state_now;
         decorated.as_object()["warning"] = nullptr;
         return decorated;
       }()},
      {"state that is no object", object({{"state", "klaar"}}), object({{"state", "klaar"}})},
      {"other answer", object({{"events", 3}, {"validated", true}}),
       object({{"events", 3}, {"validated", true}})},
      {"array", bj::array({1, 2}), bj::array({1, 2})},
      {"text", bj::string("klaar"), bj::string("klaar")},
      {"null", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> decorated = decorate(app_, c.answer);
    ASSERT_TRUE(decorated.has_value()) << decorated.error();
    EXPECT_TRUE(morvel_base::json::equal(*decorated, c.decorated)) << bj::serialize(*decorated);
  }
}

TEST_F(Decorate, AnOutdatedSnapshotGivesWayToTheStateAsItIsNow) {
  // Taken before the edit, so it is a snapshot that was right once and is outdated by the next
  // line.
  const bj::value before = controller_state();
  answer("song/edit", song_edit(song(kSongA, "Nieuw")));
  const std::string now = morvel_base::json::record_text(expected_state(controller_state()));
  // Without a real difference the checks below would pass even if decorate handed the old snapshot
  // back.
  ASSERT_NE(morvel_base::json::record_text(expected_state(before)), now);

  const Result<bj::value> bare = decorate(app_, before);
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(morvel_base::json::record_text(*bare), now);
  const Result<bj::value> member =
      decorate(app_, object({{"state", before}, {"warning", nullptr}}));
  ASSERT_TRUE(member.has_value()) << member.error();
  EXPECT_EQ(morvel_base::json::record_text(member->at("state")), now);
  // A snapshot that is still the state comes back as the application state, byte for byte.
  const Result<bj::value> current = decorate(app_, controller_state());
  ASSERT_TRUE(current.has_value()) << current.error();
  EXPECT_EQ(morvel_base::json::record_text(*current), now);
}

using DeviceInitialize = RouterTest;

// The name is picked in order: the page's own, COMPUTERNAME, HOSTNAME, then "Mijn apparaat". A
// candidate is skipped when nothing useful is left of it, so a computer name of two control
// characters gives way to the host name, while one with readable text around them keeps that text.
// The platform falls back to "linux" and the model to an empty text.
TEST_F(DeviceInitialize, NamesTheDeviceAfterThePageOrTheComputer) {
  const std::string sixty(60, 'x');
  std::string forty_e;
  std::string sixty_e;
  // Builds 40 and then 20 times a two-byte character, joined below into 60 characters in 120
  // bytes. The expected cut is 40 characters in 80 bytes; a cut at 40 bytes would keep 20 of them.
  for (int i = 0; i < 60; ++i) {
    (i < 40 ? forty_e : sixty_e) += "\xc3\xa9";
  }
  sixty_e = forty_e + sixty_e;
  struct Case {
    std::string_view name;
    std::optional<bj::value> body;
    // None unsets the variable for the case, which differs from setting it to an empty text,
    // though both must fall through to the next name.
    std::optional<std::string> computername;
    std::optional<std::string> hostname;
    std::string device_name;
    std::string platform;
    std::string model;
  };
  const Case cases[] = {
      {"no body, host name", std::nullopt, std::nullopt, "studio-pc", "studio-pc", "linux", ""},
      {"computer name first", std::nullopt, "ZAAL-PC", "studio-pc", "ZAAL-PC", "linux", ""},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "Mijn apparaat", "linux", ""},
      {"blank computer name is unset", std::nullopt, "", "studio-pc", "studio-pc", "linux", ""},
      {"white computer name is unset", std::nullopt, " \t ", "studio-pc", "studio-pc", "linux", ""},
      {"blank names fall back", std::nullopt, "", "  ", "Mijn apparaat", "linux", ""},
      {"control characters dropped", std::nullopt, "Zaal\x01 links\n", std::nullopt, "Zaal links",
       "linux", ""},
      {"only control characters", std::nullopt, "\x1b\x7f", "studio-pc", "studio-pc", "linux", ""},
      {"no valid text", std::nullopt, "Zaal\xff", "studio-pc", "studio-pc", "linux", ""},
      {"cut to 40 characters", std::nullopt, sixty, std::nullopt, std::string(40, 'x'), "linux",
       ""},
      {"cut by characters, not bytes", std::nullopt, sixty_e, std::nullopt, forty_e, "linux", ""},
      {"the page's name and platform",
       object({{"name", "Bühne"}, {"platform", "ipad"}, {"model", "M1"}}), std::nullopt,
       "studio-pc", "Bühne", "ipad", "M1"},
      {"a blank page name", object({{"name", "   "}, {"platform", ""}}), std::nullopt, "studio-pc",
       "studio-pc", "linux", ""},
      {"a page name that is no text", object({{"name", 5}, {"platform", 7}}), std::nullopt,
       "studio-pc", "studio-pc", "linux", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh library for each case, so the identity set by the one before has no say.
    ASSERT_NO_FATAL_FAILURE(open_library());
    reset_syncs();
    // Both variables are set or cleared before the call reads them and put back at the end of the
    // round, so the names of the computer running the test play no part.
    const ScopedEnv computername("COMPUTERNAME", c.computername);
    const ScopedEnv hostname("HOSTNAME", c.hostname);
    const bj::value answered = answer("device/initialize", c.body);
    ASSERT_TRUE(answered.is_object());
    const bj::value& state = answered.at("state");
    EXPECT_TRUE(morvel_base::json::equal(state, expected_state(controller_state())));
    const bj::value& identity = state.at("identity");
    EXPECT_EQ(identity.at("name"), bj::value(c.device_name));
    EXPECT_EQ(identity.at("platform"), bj::value(c.platform));
    EXPECT_EQ(identity.at("model"), bj::value(c.model));
    EXPECT_EQ(peer_syncs_, 1);
    EXPECT_EQ(cloud_syncs_, 1);
  }
}

TEST_F(DeviceInitialize, PassesABodyThatIsNoObjectToTheController) {
  // A text body is not replaced by a made-up name: the controller gets it and refuses it, and the
  // refusal asks no sync.
  const Result<bj::value> answered = call("device/initialize", bj::value("Zaal"));
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error(), "Apparaatgegevens ongeldig");
  EXPECT_EQ(peer_syncs_ + cloud_syncs_, 0);
}

// --- the name typed when making or joining a band ---

const std::string kBandCode = "morvel-peer-1:" + std::string(62, '0') + "a5";

// A device as the page leaves it at start: its peer link on loopback with beacons off, and
// initialised, which names it "Mijn apparaat" as the computer gives no name.
class BandName : public RouterTest {
 protected:
  // Brings the device back to the start for the next case. The old peer link is dropped before its
  // peer.json is removed, and the new controller is there before start_peer runs on it.
  // Initialising asks for syncs too, so the counters are cleared last.
  void fresh_device() {
    app_.peer.reset();
    app_.band.reset();
    fs::remove(folder_ / "peer.json");
    ASSERT_NO_FATAL_FAILURE(open_library());
    ASSERT_TRUE(start_peer(app_, nullptr).has_value());
    // Taken after start_peer and captured by value, then wrapped: the wrapper counts and calls the
    // hook that stood there. Calling app_.sync.peer by name inside it would call the wrapper
    // itself without end.
    const std::function<void()> service_sync = app_.sync.peer;
    app_.sync.peer = [this, service_sync] {
      ++peer_syncs_;
      service_sync();
    };
    ASSERT_EQ(answer("device/initialize").at("state").at("identity").at("name"),
              bj::value("Mijn apparaat"));
    reset_syncs();
  }

  // The "name" of peer.json as the peer link stored it.
  bj::value stored_band_name() {
    const Result<std::string> stored = morvel_base::files::read_file(folder_ / "peer.json", 65'536);
    return stored.has_value() ? bj::parse(*stored).at("name") : bj::value();
  }

  // These are set before SetUp runs and so before a peer link starts. Port 0 lets the system
  // choose a free one, and without the two name variables the device falls back to "Mijn
  // apparaat".
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"};
  const ScopedEnv no_computer_name_{"COMPUTERNAME", std::nullopt};
  const ScopedEnv no_host_name_{"HOSTNAME", std::nullopt};
};

// A typed name shows at once in the identity, the network part of the state and the peer status,
// trimmed of outer spaces. "  Bas " is shown as "Bas", while peer.json keeps the spaces.
TEST_F(BandName, TheTypedNameIsTheDevicesNameAtOnce) {
  struct Case {
    std::string_view name, path;
    bj::value body;
    std::string_view shown;  // The device's name afterwards, in its identity and peer status.
  };
  const Case cases[] = {
      {"making a band", "peer/create", object({{"name", "Podium links"}}), "Podium links"},
      {"joining a band", "peer/join",
       object({{"name", "Podium rechts"}, {"code", text(kBandCode)}}), "Podium rechts"},
      {"padded by spaces", "peer/join", object({{"name", "  Bas "}, {"code", text(kBandCode)}}),
       "Bas"},
      {"the name the device already has", "peer/create", object({{"name", "Mijn apparaat"}}),
       "Mijn apparaat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A device that made or joined a band in one case must not enter the next with it.
    ASSERT_NO_FATAL_FAILURE(fresh_device());
    const bj::value answered = answer(c.path, c.body);
    ASSERT_TRUE(answered.is_object());
    const bj::value& state = answered.at("state");
    EXPECT_EQ(state.at("identity").at("name"), bj::value(c.shown));
    EXPECT_EQ(state.at("network").at("name"), bj::value(c.shown));
    EXPECT_FALSE(answered.as_object().contains("warning"));
    EXPECT_EQ(answer("peer/status").at("name"), bj::value(c.shown));
    // The band settings keep the name as it was typed, for when the device has no name.
    EXPECT_EQ(stored_band_name(), c.body.at("name"));
    // The band and the online library hear of the new name.
    EXPECT_GE(peer_syncs_, 1);
    EXPECT_EQ(cloud_syncs_, 1);
  }
}

TEST_F(BandName, ARefusedBandActionKeepsTheName) {
  struct Case {
    std::string_view name, path;
    bj::value body;
    std::string_view sentence;
  };
  // Length is a refusal here: 41 characters are turned down, whereas device/initialize cuts a long
  // computer name to 40.
  const Case cases[] = {
      {"no code", "peer/join", object({{"name", "Podium rechts"}}), "Plak de volledige bandcode"},
      {"a blank name", "peer/create", object({{"name", "   "}}), "Geef dit apparaat een naam"},
      {"a name of 41 characters", "peer/create", object({{"name", text(std::string(41, 'x'))}}),
       "Controleer apparaatnaam, adressen en volgmodus"},
      {"a name that is no text", "peer/create", object({{"name", 5}}),
       "Controleer de koppelgegevens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_device());
    const Result<bj::value> answered = call(c.path, c.body);
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), c.sentence);
    EXPECT_EQ(answer("peer/status").at("name"), bj::value("Mijn apparaat"));
    EXPECT_EQ(controller_state().at("identity").at("name"), bj::value("Mijn apparaat"));
    EXPECT_EQ(cloud_syncs_, 0);
  }
}

// A rename later is what the band sees next: the device's own name comes before the name
// the band settings keep from the form.
TEST_F(BandName, ALaterRenameIsTheNameTheBandSees) {
  ASSERT_NO_FATAL_FAILURE(fresh_device());
  answer("peer/create", object({{"name", "Podium links"}}));
  // Clears the syncs that making the band asked for, so the counts below are the rename's.
  reset_syncs();
  const bj::value renamed = answer("device/rename", object({{"name", "Zaal links"}}));
  EXPECT_EQ(renamed.at("state").at("network").at("name"), bj::value("Zaal links"));
  EXPECT_EQ(answer("peer/status").at("name"), bj::value("Zaal links"));
  EXPECT_EQ(peer_syncs_, 1);
  EXPECT_EQ(cloud_syncs_, 1);
}

// A name that cannot be saved in the library does not undo the band link: the state shows
// the device linked, and the notice why its name did not change.
TEST_F(BandName, ARenameThatCannotBeSavedLeavesTheBandLinked) {
  ASSERT_NO_FATAL_FAILURE(fresh_device());
  // Swapped behind the open controller and after initialising, so that the save that fails is the
  // one for the new name.
  fs::remove(folder_ / "library.json");
  fs::create_directory(folder_ / "library.json");  // No file can be renamed over a folder.
  // Uses answer because the join itself must succeed; the failed rename comes along as a warning.
  const bj::value answered =
      answer("peer/join", object({{"name", "Podium rechts"}, {"code", text(kBandCode)}}));
  ASSERT_TRUE(answered.as_object().contains("warning"));
  EXPECT_NE(answered.at("warning"), bj::value(""));
  EXPECT_EQ(answered.at("state").at("network").at("configured"), bj::value(true));
  EXPECT_EQ(answered.at("state").at("identity").at("name"), bj::value("Mijn apparaat"));
  fs::remove(folder_ / "library.json");
}

// --- "agenda/refresh" against a local stand-in for the service's host ---

constexpr std::string_view kToken = "s3cr3t-band-token";
// The token sits in the address, so a sentence or log line that quoted the feed would give it
// away; the failure test searches for it.
const std::string kFeed = "https://app.morvel.nl/agenda/band.ics?token=" + std::string(kToken);
constexpr std::string_view kCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-TIMEZONE:Europe/Amsterdam\r\n"
    "BEGIN:VEVENT\r\nUID:gig-1@morvel\r\nSUMMARY:Paradiso\r\n"
    "DTSTART:20240501T200000Z\r\nDTEND:20240501T230000Z\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

class AgendaRefresh : public RouterTest {
 protected:
  void SetUp() override {
    RouterTest::SetUp();
    stand_in_.emplace(folder_);
  }
  void TearDown() override {
    // Stopped before the base goes, so that a request hook that uses the runtime cannot run once
    // that is being taken down.
    stand_in_.reset();
    RouterTest::TearDown();
  }

  agenda_download::Options options() const {
    return agenda_download::Options{stand_in_->port(), stand_in_->ca_file()};
  }
  morvel_test_support::HttpsStandIn& stand_in() { return *stand_in_; }

  void link_feed(std::string_view url) {
    auto controller = app_.controller->lock();
    const Result<bj::value> linked =
        (*controller)->api("agenda/feed", object({{"url", text(url)}}));
    ASSERT_TRUE(linked.has_value()) << linked.error();
  }
  // Links kFeed and imports kCalendar through the router.
  void import_once() {
    ASSERT_NO_FATAL_FAILURE(link_feed(kFeed));
    stand_in().set_answer(morvel_test_support::http_answer("200 OK", kCalendar));
    const Result<bj::value> imported = refresh_agenda(app_, options());
    ASSERT_TRUE(imported.has_value()) << imported.error();
  }

  std::optional<morvel_test_support::HttpsStandIn> stand_in_;
};

TEST_F(AgendaRefresh, ImportsTheLinkedFeedAndAsksBothSyncs) {
  ASSERT_NO_FATAL_FAILURE(link_feed(kFeed));
  stand_in().set_answer(morvel_test_support::http_answer("200 OK", kCalendar));
  reset_syncs();
  const Result<bj::value> state = refresh_agenda(app_, options());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_TRUE(morvel_base::json::equal(*state, expected_state(controller_state())));
  const bj::array& agenda = state->at("agenda").as_array();
  ASSERT_EQ(agenda.size(), 1u);
  EXPECT_EQ(agenda[0].at("title"), "Paradiso");
  EXPECT_EQ(state->at("agenda_refreshed_at"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(peer_syncs_, 1);
  EXPECT_EQ(cloud_syncs_, 1);
  ASSERT_EQ(stand_in().requests().size(), 1u);
  EXPECT_EQ(stand_in().requests()[0].target, "/agenda/band.ics?token=" + std::string(kToken));
}

TEST_F(AgendaRefresh, ShowApiReachesTheStandInInAHeadlessRun) {
  ASSERT_NO_FATAL_FAILURE(link_feed(kFeed));
  stand_in().set_answer(morvel_test_support::http_answer("200 OK", kCalendar));
  // show_api takes no download options, so the port and CA file come in through the environment,
  // together with the headless variable.
  const ScopedEnv headless(agenda_download::kHeadlessVariable, "1");
  const ScopedEnv port(agenda_download::kPortVariable, std::to_string(stand_in().port()));
  const ScopedEnv ca(agenda_download::kCaFileVariable, stand_in().ca_file().string());
  const bj::value state = answer("agenda/refresh");
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.at("agenda").as_array().size(), 1u);
}

TEST_F(AgendaRefresh, KeepsTheStoredAgendaOnEveryFailure) {
  // There must be a stored agenda to lose before a failure can be seen to keep it.
  ASSERT_NO_FATAL_FAILURE(import_once());
  const std::string stored = library_text();
  const bj::value agenda_before = controller_state().at("agenda");
  const std::string over(agenda_download::kMaxFeedBytes + 1, 'a');
  const auto status = [](int code) {
    return std::string(agenda_download::kStatusPrefix) + std::to_string(code) +
           std::string(agenda_download::kStatusSuffix);
  };
  struct Case {
    std::string_view name;
    std::string answer;
    std::string sentence;
    bool closed = false;
  };
  // Size is checked in two ways: one case announces too much but sends five bytes, so the
  // announcement alone must stop it, and the next sends the bytes without announcing them. The
  // broken-off case announces the whole calendar and sends 20 bytes. The login page starts with a
  // byte order mark and blank space, which must not hide that it is HTML.
  const Case cases[] = {
      {"not found", morvel_test_support::http_answer("404 Not Found", "weg"), status(404)},
      {"redirect",
       morvel_test_support::http_answer("301 Moved Permanently", "",
                                        "Location: https://app.morvel.nl/nieuw.ics\r\n"),
       status(301)},
      {"announced too large", morvel_test_support::announced_answer(over.size(), "BEGIN"),
       std::string(agenda_download::kTooLarge)},
      {"streamed too large", morvel_test_support::chunked_answer(over),
       std::string(agenda_download::kTooLarge)},
      {"broken off",
       morvel_test_support::announced_answer(kCalendar.size(), kCalendar.substr(0, 20)),
       std::string(agenda_download::kBrokenOff)},
      {"invalid UTF-8", morvel_test_support::http_answer("200 OK", "BEGIN:VCALENDAR\r\n\xc3("),
       std::string(agenda_download::kNotUtf8)},
      {"no answer at all", "", std::string(agenda_download::kUnreachable), true},
      {"refused by the import", morvel_test_support::http_answer("200 OK", "geen agenda"),
       "Kies een compleet ICS-agendabestand"},
      {"a login page",
       morvel_test_support::http_answer("200 OK", "\xEF\xBB\xBF\r\n <!DOCTYPE html><html>"),
       std::string(agenda_download::kWebPage)},
      {"an error page",
       morvel_test_support::http_answer("200 OK", "<html><body>Oeps</body></html>"),
       std::string(agenda_download::kWebPage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in().set_answer(c.answer);
    reset_syncs();
    agenda_download::Options given = options();
    // Nothing listens on this port, so the empty answer of this case is never sent.
    if (c.closed) {
      given.loopback_port = morvel_test_support::closed_port();
    }
    ::testing::internal::CaptureStderr();
    // The error stream is captured around the call, to search what it printed for the token as
    // well as the sentence it returned.
    const Result<bj::value> refreshed = refresh_agenda(app_, given);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error(), c.sentence);
    EXPECT_EQ(refreshed.error().find(kToken), std::string::npos);
    EXPECT_EQ(printed.find(kToken), std::string::npos) << printed;
    // Compared as text, so a change anywhere in the library file shows, not just one in the
    // agenda.
    EXPECT_EQ(library_text(), stored);
    EXPECT_TRUE(morvel_base::json::equal(controller_state().at("agenda"), agenda_before));
    EXPECT_EQ(peer_syncs_ + cloud_syncs_, 0);
  }
}

TEST_F(AgendaRefresh, NeedsALinkedFeedOnTheServiceHost) {
  const Result<bj::value> unlinked = refresh_agenda(app_, options());
  ASSERT_FALSE(unlinked.has_value());
  EXPECT_EQ(unlinked.error(), "Koppel eerst de MORVEL-agendafeed");

  {
    // Only an old library file could hold such a link; the download checks it again.
    auto controller = app_.controller->lock();
    // Written straight into the data, past the check that agenda/feed makes. The lock ends with
    // this block, so refresh_agenda below can take it.
    morvel_show_core::ControllerTestAccess::data(**controller).agenda_feed_url =
        "http://app.morvel.nl/agenda.ics?token=" + std::string(kToken);
  }
  const Result<bj::value> plain = refresh_agenda(app_, options());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "Gebruik de HTTPS-agendafeed van app.morvel.nl");
  EXPECT_TRUE(stand_in().requests().empty());
}

TEST_F(AgendaRefresh, RefusesAFeedRelinkedDuringTheDownload) {
  ASSERT_NO_FATAL_FAILURE(link_feed(kFeed));
  stand_in().set_answer(morvel_test_support::http_answer("200 OK", kCalendar));
  // Runs when the request comes in, halfway through refresh_agenda. It takes the controller's
  // lock, so the test also needs the download to run without holding it.
  stand_in().set_on_request([this] { link_feed("https://app.morvel.nl/agenda/ander.ics"); });
  reset_syncs();
  const Result<bj::value> refreshed = refresh_agenda(app_, options());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), "Agendafeed is intussen veranderd; probeer opnieuw");
  // The calendar that came in belonged to the old link, so none of it may be stored.
  EXPECT_TRUE(controller_state().at("agenda").as_array().empty());
  EXPECT_EQ(peer_syncs_ + cloud_syncs_, 0);
}

TEST_F(AgendaRefresh, ImportsWithTheHeadsReadBeforeTheDownload) {
  ASSERT_NO_FATAL_FAILURE(import_once());
  // An appointment edited while the feed downloads must not be overwritten by the import.
  const std::string event_key = [&] {
    auto controller = app_.controller->lock();
    return "agenda:" + (*controller)->agenda_events().at(0).id;
  }();
  stand_in().set_on_request([this, event_key] {
    const bj::value heads_now = heads(event_key);
    auto controller = app_.controller->lock();
    // Setting the link to no set is enough of an edit to give the appointment a newer version.
    // "agenda:" is 7 characters, so substr(7) leaves the bare id.
    const Result<bj::value> linked =
        (*controller)
            ->api("agenda/link_set", object({{"id", text(event_key.substr(7))},
                                             {"set_id", nullptr},
                                             {"heads", heads_now}}));
    EXPECT_TRUE(linked.has_value()) << linked.error();
  });
  // The answer of import_once is still in place, so the same calendar comes in again. An import
  // that read the heads after the download would accept it over the edit.
  const Result<bj::value> refreshed = refresh_agenda(app_, options());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), "Agenda is intussen gewijzigd; probeer opnieuw");
}

// The idle pause as the router meets it: a runtime with an activity guard whose hook records
// each suspend and resume, and a monotonic clock the test moves.
class IdlePause : public AgendaRefresh {
 protected:
  void SetUp() override {
    AgendaRefresh::SetUp();
    // Made after the base's set-up, on the clock below, which exists since the fixture was built.
    // The hook gets true for a pause and false for a wake-up.
    app_.activity = activity::Activity::create([this](bool pause) { hooks_.push_back(pause); });
  }
  // Moves the clock by the six hours the refusal speaks of and then has the guard check it, so no
  // test waits.
  void sleep_now() {
    monotonic_.advance(std::chrono::hours(6));
    ASSERT_TRUE(app_.activity->expire());
  }

  morvel_base::clock::ScopedMonotonicClock monotonic_{
      std::chrono::steady_clock::time_point(std::chrono::hours(100))};
  std::vector<bool> hooks_;  // Only the test's thread pauses and wakes.
};

TEST_F(IdlePause, RefusesTheRouterWhileAsleepAndTheTouchWakesIt) {
  EXPECT_EQ(bj::serialize(answer("activity/status")), R"({"sleeping":false,"epoch":0})");
  ASSERT_NO_FATAL_FAILURE(sleep_now());
  EXPECT_EQ(hooks_, std::vector<bool>{true});

  // The pause is checked before the path: output/status, an unknown path in this fixture, gets the
  // pause's sentence too. The same body goes with each, whatever the path expects.
  for (const std::string_view path : {"state", "song/edit", "output/status", "peer/status"}) {
    const Result<bj::value> refused = call(path, song_edit(song(kSongA, "Zoutelande")));
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error(), "App gepauzeerd na zes uur; open de app opnieuw");
  }
  EXPECT_TRUE(call("gateway/status").has_value());
  EXPECT_EQ(bj::serialize(answer("activity/status")), R"({"sleeping":true,"epoch":1})");

  // The epoch counts both changes: 1 for the pause and 2 for the wake-up. A touch while awake
  // resumes nothing and leaves it at 2.
  EXPECT_EQ(bj::serialize(answer("activity/touch")),
            R"({"sleeping":false,"resumed":true,"epoch":2})");
  EXPECT_EQ(hooks_, (std::vector<bool>{true, false}));
  EXPECT_EQ(bj::serialize(answer("activity/touch")),
            R"({"sleeping":false,"resumed":false,"epoch":2})");
  EXPECT_TRUE(call("state").has_value());
}

TEST_F(IdlePause, ADownloadThatOutlivesAPauseImportsNothing) {
  ASSERT_NO_FATAL_FAILURE(link_feed(kFeed));
  stand_in().set_answer(morvel_test_support::http_answer("200 OK", kCalendar));
  // The application pauses and is woken again while the feed downloads: the guard is not
  // held during the download, so the pause can begin, and the import that follows is stale.
  stand_in().set_on_request([this] {
    // Asleep and awake again within one request. The application is awake when the import's turn
    // comes, so a check for sleep alone would let it through.
    ASSERT_NO_FATAL_FAILURE(sleep_now());
    ASSERT_TRUE(app_.activity->touch());
  });
  reset_syncs();
  const Result<bj::value> refreshed = refresh_agenda(app_, options());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), activity::kStale);
  EXPECT_TRUE(controller_state().at("agenda").as_array().empty());
  EXPECT_EQ(peer_syncs_ + cloud_syncs_, 0);
}

// "companion/ensure" as the page sends it: the band-mixer app's stand-in in a data folder of
// the test's, and the application asleep in its idle pause, which must not stop the answer.
class CompanionEnsure : public IdlePause {
 protected:
  const morvel_test_support::TempFolder mixer_folder_{"show-api-mixer"};
  const ScopedEnv mixer_dir_{"SORVANE_NATIVE_DATA", mixer_folder_.path().string()};
};

TEST_F(CompanionEnsure, RefusesABodyThatNamesNoAppWithItsSentence) {
  struct Case {
    std::string_view name;
    std::optional<bj::value> body;
    std::string_view sentence;
  };
  constexpr std::string_view kChoice = "Ongeldige appkeuze";
  constexpr std::string_view kUnknownApp = "Onbekende MORVEL-app";
  // The body must be an object with exactly one member, or the sentence is kChoice. With one
  // member, a wrong key, a number or another spelling is an unknown app; capitals count, so
  // "Sorvane" is not "sorvane".
  const Case cases[] = {
      {"no body", std::nullopt, kChoice},
      {"empty object", bj::object(), kChoice},
      {"text", text("sorvane"), kChoice},
      {"two members", object({{"app", text("sorvane")}, {"hidden", true}}), kChoice},
      {"unknown app", object({{"app", text("spotify")}}), kUnknownApp},
      {"app as a number", object({{"app", 3}}), kUnknownApp},
      {"app in capitals", object({{"app", text("Sorvane")}}), kUnknownApp},
      {"another member", object({{"name", text("sorvane")}}), kUnknownApp},
  };
  ASSERT_NO_FATAL_FAILURE(sleep_now());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> refused = call("companion/ensure", c.body);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.sentence);
  }
}

TEST_F(CompanionEnsure, WakesARunningSiblingAndSaysWhyOneThatDoesNotRunStaysDown) {
  ASSERT_NO_FATAL_FAILURE(sleep_now());  // Answered while asleep all the same.
  {
    auto mixer = morvel_test_support::BandMixerStandIn::start(mixer_folder_.path(), "member");
    ASSERT_TRUE(mixer.has_value()) << mixer.error();
    EXPECT_EQ(bj::serialize(answer("companion/ensure", object({{"app", text("sorvane")}}))),
              R"({"ready":true})");
  }
  // Closed now: a start is what a test set-up never does, and a second ask right after is
  // told to wait rather than trying again.
  const Result<bj::value> closed = call("companion/ensure", object({{"app", text("sorvane")}}));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(),
            "MORVEL Sorvane: Testomgeving: gebruik een eigen appstart-fixture; er wordt geen "
            "geïnstalleerde app gestart");
  // The attempt above started a waiting time, so this ask gets another sentence although nothing
  // has changed in between.
  const Result<bj::value> again = call("companion/ensure", object({{"app", text("sorvane")}}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Sorvane kon nog niet starten; probeer over enkele seconden opnieuw");
  EXPECT_EQ(hooks_, std::vector<bool>{true});  // Nothing of it woke the application.

  // The app's start gate is the process's: a sibling that answers again clears it for the
  // tests after this one.
  auto back = morvel_test_support::BandMixerStandIn::start(mixer_folder_.path(), "member");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(call("companion/ensure", object({{"app", text("sorvane")}})).has_value());
}

}  // namespace
}  // namespace morvel_setlist_app_lib
