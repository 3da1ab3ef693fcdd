/*
 * Runs the cloud service against an online library inside the test process, and checks its
 * answers, its settings file and the libraries it keeps in step. A test builds an Online first and
 * its services on that transport, so the services are released before the library they talk to. A
 * round goes on after the call that started it has returned, so its outcome is awaited with
 * eventually(), while what the call itself changes is checked at once.
 */
#include "cloud/src/service.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "cloud/tests/cloud_fixture.h"
#include "test_support/file_snapshot.h"

namespace morvel_cloud::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// A device of the band with its own data folder, library and cloud service.
struct Device {
  // The copy must come before controller_in(), so that the new device starts from the other
  // device's library.
  Device(const std::string& name, Online& online, const fs::path* library_from = nullptr)
      : folder("cloud-device") {
    if (library_from != nullptr) {
      morvel_test_support::copy_snapshot(*library_from / "library.json",
                                         folder.path() / "library.json");
    }
    controller = controller_in(folder.path(), name);
    auto created = Service::create(controller, folder.path() / "cloud.json", online.transport());
    EXPECT_TRUE(created.has_value()) << created.error();
    service = std::move(created).value();
  }

  // ASSERT_ macros cannot be used in a function that returns a value, so a failed answer is
  // recorded with EXPECT_TRUE and given back as an empty object, on which a caller's at() throws.
  bj::object status() {
    const Result<bj::value> answer = service->status();
    EXPECT_TRUE(answer.has_value());
    return answer.has_value() ? answer->as_object() : bj::object();
  }

  morvel_test_support::TempFolder folder;
  SharedController controller;
  std::shared_ptr<Service> service;
};

std::string file_text(const fs::path& path) {
  const auto text = morvel_base::files::read_file(path, 4096);
  return text.has_value() ? *text : std::string();
}

// All three conditions are read from one status answer. last_success alone does not tell which
// round it belongs to, so the generation must have been reached too, and busy must be false so
// that no round is still running when the test goes on.
bool succeeded_after(Device& device, std::uint64_t generation) {
  const bj::object status = device.status();
  return status.at("generation").to_number<std::uint64_t>() >= generation &&
         !status.at("last_success").is_null() && !status.at("busy").as_bool();
}

TEST(CloudService, StartsUnlinkedWithTheElevenKeys) {
  Online online;
  Device device("Gitaar", online);
  const bj::object status = device.status();
  std::vector<std::string> keys;
  for (const auto& member : status) {
    keys.emplace_back(member.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"bridge_mode", "busy", "configured", "digest",
                                            "enabled", "error", "gateway", "generation",
                                            "last_success", "name", "warning"}));
  EXPECT_EQ(status.at("configured"), bj::value(false));
  EXPECT_EQ(status.at("busy"), bj::value(false));
  EXPECT_EQ(status.at("error"), bj::value(""));
  EXPECT_TRUE(status.at("last_success").is_null());
  EXPECT_EQ(status.at("digest"), bj::value(digest(device.controller)));
  EXPECT_FALSE(device.service->bridge_token().has_value());
  EXPECT_FALSE(fs::exists(device.folder.path() / "cloud.json"));
  EXPECT_TRUE(online.stand_in.requests().empty());
}

TEST(CloudService, RefusesBadActionsWithTheirSentences) {
  Online online;
  Device device("Gitaar", online);
  const std::string origin = "Gebruik een apparaatcode van https://app.morvel.nl/bandagenda/app";
  struct Case {
    std::string action;
    bj::value body;
    std::string sentence;
  };
  // The connect cases go from shape to content: no code, a code that is no string and an extra key
  // share one sentence, while "x" has the right shape and fails on what it says. The last two show
  // that action names are matched exactly.
  const Case cases[] = {
      {"cloud/refresh", bj::object(), "Zet eerst de online bibliotheek aan"},
      {"cloud/connect", bj::object(), "Controleer de apparaatcode"},
      {"cloud/connect", bj::value({{"code", 5}}), "Controleer de apparaatcode"},
      {"cloud/connect", bj::value({{"code", "x"}, {"more", 1}}), "Controleer de apparaatcode"},
      {"cloud/connect", bj::value({{"code", "x"}}), "Plak de volledige online apparaatcode"},
      {"cloud/settings", bj::value({{"enabled", "true"}}), "Controleer de online instelling"},
      {"cloud/settings", bj::value({{"enabled", true}}), origin},
      {"Cloud/status", bj::object(), "Onbekende online actie"},
      {"cloud/status/", bj::object(), "Onbekende online actie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + bj::serialize(c.body));
    const Result<bj::value> answer = device.service->api(c.action, c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
  }
  const Result<bj::value> off =
      device.service->api("cloud/settings", bj::value({{"enabled", false}}));
  ASSERT_TRUE(off.has_value()) << off.error();
  // Expects exactly 1 on the device that refused all the cases above, so a refusal that raised the
  // generation would show here.
  EXPECT_EQ(off->at("generation"), bj::value(1u));
  EXPECT_EQ(file_text(device.folder.path() / "cloud.json"),
            R"({"enabled":false,"origin":null,"token":null})");
}

TEST(CloudService, ConnectsSyncsAndForgets) {
  Online online;
  Device device("Gitaar", online);
  const OnlineLibrary::Member member = online.library.add_device("Gitaar");
  const Result<bj::value> connected =
      device.service->api("cloud/connect", bj::value({{"code", "  " + member.code + "\n"}}));
  ASSERT_TRUE(connected.has_value()) << connected.error();
  const fs::path file = device.folder.path() / "cloud.json";
  EXPECT_EQ(file_text(file), R"({"enabled":true,"origin":"https://app.morvel.nl","token":")" +
                                 member.token + R"("})");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask leaves only the permission bits. The file holds the token, so only its owner may read
  // or write it.
  EXPECT_EQ(info.st_mode & 0777u, 0600u);
  EXPECT_EQ(device.service->bridge_token(), member.token);
  // No request_sync() comes before this: connecting has to start the first round itself.
  ASSERT_TRUE(eventually([&] { return succeeded_after(device, 1); }));
  EXPECT_EQ(online.library.current(member.id)->bytes, exported(device.controller));
  EXPECT_EQ(device.status().at("name"), bj::value("Gitaar"));

  EXPECT_EQ(device.service->api("cloud/connect", bj::value({{"code", member.code}})).error(),
            "Ontkoppel eerst om een andere apparaatcode te gebruiken");
  // Switching off keeps the link but withholds the token, and a sync request then starts no round.
  // Forgetting, further down, is what clears origin and token from the file.
  ASSERT_TRUE(device.service->api("cloud/settings", bj::value({{"enabled", false}})).has_value());
  EXPECT_FALSE(device.service->bridge_token().has_value());
  EXPECT_EQ(device.status().at("configured"), bj::value(true));
  device.service->request_sync();
  EXPECT_EQ(device.status().at("busy"), bj::value(false));
  ASSERT_TRUE(device.service->api("cloud/forget", bj::value(nullptr)).has_value());
  EXPECT_EQ(file_text(file), R"({"enabled":false,"origin":null,"token":null})");
}

TEST(CloudService, ASuspendDropsTheRoundInProgressAndAResumeStartsOne) {
  Online online;
  const OnlineLibrary::Member member = online.library.add_device("Gitaar");
  Device device("Gitaar", online);
  std::atomic<bool> hold{true};
  // Keeps each request waiting until hold is cleared, so that the round is unfinished when
  // suspend() is called. The flag is atomic because the test changes it while another thread polls
  // it.
  online.stand_in.set_on_request([&] {
    while (hold.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(device.service->api("cloud/connect", bj::value({{"code", member.code}})).has_value());
  // Without this wait the suspend could come before the round has sent anything, and there would
  // be no round in progress to drop.
  ASSERT_TRUE(eventually([&] { return !online.stand_in.requests().empty(); }));
  device.service->suspend(true);
  // Released only after the suspend; the other way round the request could finish and the round
  // count as a success.
  hold.store(false);
  ASSERT_TRUE(eventually([&] { return !device.status().at("busy").as_bool(); }));
  EXPECT_EQ(device.status().at("error"), bj::value("")) << "the dropped round leaves no error";
  EXPECT_TRUE(device.status().at("last_success").is_null());
  device.service->suspend(false);
  // Connect, suspend and resume are three changes, so generation 3 asks for a success that came
  // after the resume.
  ASSERT_TRUE(eventually([&] { return succeeded_after(device, 3); }));
}

TEST(CloudService, AnEnabledLinkAtStartRunsARoundAtOnce) {
  Online online;
  const OnlineLibrary::Member member = online.library.add_device("Gitaar");
  morvel_test_support::TempFolder folder("cloud-start");
  ASSERT_TRUE(config::save(folder.path() / "cloud.json", linked(member.token), false).has_value());
  const SharedController controller = controller_in(folder.path(), "Gitaar");
  auto service = Service::create(controller, folder.path() / "cloud.json", online.transport());
  ASSERT_TRUE(service.has_value());
  // Nothing here asks for a round, so an upload can only come from the start or the timer, and the
  // limit of 10 s rules out the timer.
  ASSERT_TRUE(eventually([&] { return online.library.current(member.id).has_value(); },
                         std::chrono::seconds(10)))
      << "well before the 15 s timer";
}

TEST(CloudService, TwoDevicesKeepOneLibraryThroughRoundsAlone) {
  Online online;
  Device first("Gitaar", online);
  Device second("Bas", online, &first.folder.path());
  const OnlineLibrary::Member a = online.library.add_device("Gitaar");
  const OnlineLibrary::Member b = online.library.add_device("Bas");
  ASSERT_TRUE(first.service->api("cloud/connect", bj::value({{"code", a.code}})).has_value());
  ASSERT_TRUE(second.service->api("cloud/connect", bj::value({{"code", b.code}})).has_value());
  std::atomic<int> changes = 0;
  ASSERT_TRUE(second.service->on_change([&changes] { ++changes; }).has_value());

  save_song(first.controller, song_id(3), "Van de gitaar");
  first.service->request_sync();
  // The second device can only import what the first has uploaded, and a round that ran too early
  // finds nothing new. Each poll therefore asks for another one.
  ASSERT_TRUE(eventually([&] {
    second.service->request_sync();
    return has_song(second.controller, song_id(3), "Van de gitaar");
  }));
  // Awaited on its own, because the song may be visible in the controller before the hook has been
  // called.
  EXPECT_TRUE(eventually([&] { return changes.load() >= 1; })) << "the hook follows the import";
  save_song(second.controller, song_id(4), "Van de bas");
  second.service->request_sync();
  ASSERT_TRUE(eventually([&] {
    first.service->request_sync();
    return has_song(first.controller, song_id(4), "Van de bas");
  }));
  // Having each other's song does not yet make the libraries equal; both keep asking for rounds
  // until the digests agree.
  ASSERT_TRUE(eventually([&] {
    first.service->request_sync();
    second.service->request_sync();
    return digest(first.controller) == digest(second.controller);
  }));
}

}  // namespace
}  // namespace morvel_cloud::testing
