/*
 * Runs the application in-process and drives band onboarding through the same page command and
 * local channel its clients use, with local servers playing the online library, the onboarding
 * service and the mixer app. The fixture points the application at temporary folders and local
 * ports through environment variables before starting it, so these must be in place first. Tests
 * then send actions and compare three things: the answer or refusal sentence, the bytes of the
 * stored files, and the requests the servers recorded. The recorded requests prove order, for
 * example that a refusal came before anything was sent. Two plain tests build their own runtime
 * because they need a start that fails or a web bridge that runs.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/app.h"
#include "app/src/commands.h"
#include "app/src/show_api.h"
#include "app/tests/bridge_authority.h"
#include "app/tests/page_harness.h"
#include "base/src/base64.h"
#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "browser-bridge/src/identity.h"
#include "browser-bridge/src/onboarding.h"
#include "browser-bridge/src/onboarding_local.h"
#include "cloud/src/origin.h"
#include "core/src/controller.h"
#include "network/src/suite.h"
#include "test_support/band_mixer.h"
#include "test_support/eventually.h"
#include "test_support/https_stand_in.h"
#include "test_support/onboarding_service.h"
#include "test_support/online_library.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvel_test_support::BandMixerStandIn;
using morvel_test_support::OnboardingService;
using morvel_test_support::OnlineLibrary;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;
using testing_support::PageHarness;
using testing_support::rejection;
using testing_support::resolved;

// Given to both services in SetUp: the online library files the leader's device under it and the
// onboarding service files the band under it. The two registrations must use the same text.
constexpr std::string_view kLeaderInstallation = "5b0e6a52-3f4e-4b8a-9d5e-7c1f2a3b4c5d";
// Registered with the onboarding service in SetUp and used as the default of login_body. Tests
// also search the data folder for these exact bytes, so the text should not be something a stored
// file could hold by chance.
constexpr std::string_view kPassword = "bandwachtwoord-geheim";
// The code after the prefix is 64 characters, 63 times b and a final 1. The service hands it out
// on joining, and tests then expect "peer/code" to return exactly this text.
const std::string kBand = "morvel-peer-1:" + std::string(63, 'b') + "1";
// The files a refused onboarding must leave byte for byte.
const std::vector<std::string> kGuarded = {"library.json", "cloud.json", "peer.json",
                                           "suite-profile.json", "onboarding-pending.json"};

// Takes the value without checking for failure, so a caller must know that the file exists;
// guarded() tests for existence first for that reason.
std::string read(const fs::path& file) {
  return morvel_base::files::read_file(file, 1 << 24).value();
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the bytes are there for the application as soon as this returns. The parent folder
// must already exist.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// The text an independent decoder reads from the QR code `svg` (rsvg-convert, zbarimg).
std::string decoded(const fs::path& folder, const std::string& svg) {
  // The image files are left behind in the folder, so callers pass one that is not compared or
  // searched afterwards; the join test uses the online folder rather than the application's data
  // folder.
  write(folder / "qr.svg", svg);
  // The white background gives the decoder contrast where the SVG leaves the page transparent.
  // With --raw the output is the bare text without a symbology prefix, and && keeps the decoder
  // from running on a picture that was not made.
  const std::string command = "rsvg-convert -b white -o '" + (folder / "qr.png").string() + "' '" +
                              (folder / "qr.svg").string() + "' && zbarimg --raw -q '" +
                              (folder / "qr.png").string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[512];
  // A pipe that could not be opened skips the loop and yields an empty text, which then fails the
  // caller's comparison. Otherwise reading goes on until fread returns 0 at the end of the output.
  for (std::size_t n; pipe != nullptr && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, n);
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  // The decoder ends its output with a newline that is not part of the code. Without this step an
  // exact comparison with the expected address would fail.
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// The leader's library: two songs, exported as the online library keeps it.
std::string leader_store(const fs::path& folder) {
  // A separate controller on the leader's own folder makes the export, so none of its songs can
  // reach the application's library except through onboarding.
  auto controller = morvel_show_core::Controller::create(folder / "library.json").value();
  for (const char* song : {R"({"heads":[],"song":{"id":"0d1e2f30-4a5b-4c6d-8e7f-00000000d001",)"
                           R"("title":"Leiderslied"}})",
                           R"({"heads":[],"song":{"id":"0d1e2f30-4a5b-4c6d-8e7f-00000000d002",)"
                           R"("title":"Tweede nummer"}})"}) {
    // A non-fatal check: a failed edit is reported here, and the export still runs so the helper
    // can return a value.
    EXPECT_TRUE(controller.api("song/edit", bj::parse(song)).has_value());
  }
  return morvel_base::json::canonical_text(controller.api("sync/export", bj::object()).value());
}

// Every file below `dir` with its bytes (absent ones as nullopt), for the guarded names.
std::map<std::string, std::optional<std::string>> guarded(const fs::path& dir) {
  // Holds one entry for each guarded name, even when the file is absent. Comparing two of these
  // maps therefore also catches a file that was created or removed in between, not just changed
  // contents.
  std::map<std::string, std::optional<std::string>> files;
  for (const std::string& name : kGuarded) {
    files[name] =
        fs::exists(dir / name) ? std::optional<std::string>(read(dir / name)) : std::nullopt;
  }
  return files;
}

// Compares raw bytes in regular files at any depth and stops at the first hit. Tests use it after
// a login to show that the password text was not written anywhere under the data folder.
bool any_file_holds(const fs::path& dir, std::string_view text) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && read(entry.path()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The running application in a headless test run as a fresh install, the maker's service
// (online library, onboarding, native login) and the band-mixer app beside it.
class RunningOnboardingApp : public ::testing::Test {
 protected:
  // Prepares the services before the application starts, because runtime() reads the environment
  // and the data folder at that moment. A failed ASSERT here is fatal, so the test framework skips
  // the test body and app_ is not used while empty.
  void SetUp() override {
    // Gives paths that neither the library nor the onboarding service handles a definite 404 with
    // an empty body.
    stand_in_.set_answer(morvel_test_support::http_answer("404 Not Found", ""));
    online_.set_installation(leader_.id, std::string(kLeaderInstallation));
    // This snapshot is what a joining device imports, which is why the two leader titles turn up
    // in titles() after a successful login or join and are absent after a refusal.
    online_.put_snapshot(leader_.id, leader_store(leader_folder_.path()));
    onboarding_.set_band(kBand, std::string(kLeaderInstallation));
    onboarding_.set_password(std::string(kPassword));
    auto mixer = BandMixerStandIn::start(mixer_dir_.path(), "");
    ASSERT_TRUE(mixer.has_value()) << mixer.error();
    mixer_ = std::move(*mixer);
    // No web bridge: its certificate worker, which starts once the device is linked, could
    // still be inside OpenSSL when the process's static runtime goes after OpenSSL's own
    // clean-up at exit.
    write(data_.path() / "browser-bridge.json", R"({"identity":{"id":"x"},"enabled":true})");
    // Must follow the write of browser-bridge.json above, which the start takes into account, and
    // the environment variables, which the member initialisers have already set.
    Result<std::shared_ptr<AppRuntime>> started = runtime(data_.path());
    ASSERT_TRUE(started.has_value()) << started.error();
    app_ = *started;
    commands_.register_states(app_);
  }

  // Sends one action as the page does and folds both outcomes into a Result: a resolved call gives
  // its value, a rejected one gives the rejection sentence as the error. That lets tests compare
  // refusals word for word. Passing nullptr as the body sends JSON null, while leaving it out
  // sends an empty object.
  Result<bj::value> onboarding(std::string_view action, bj::value body = bj::object()) {
    const std::optional<bridge::Delivery> answer =
        page_.call("onboarding_api", bj::object{{"action", action}, {"body", std::move(body)}});
    bj::value value;
    if (resolved(answer, &value)) {
      return value;
    }
    return morvel_base::Error(rejection(answer));
  }

  bj::value login_body(std::string_view member, std::string_view password = kPassword) {
    return bj::object{{"member", member}, {"password", password}};
  }

  // Sorted so that tests compare which songs are present without depending on the order in which
  // the controller keeps them.
  std::vector<std::string> titles() {
    std::vector<std::string> found;
    for (const auto& song : app_->controller->lock().value()->songs()) {
      found.push_back(song.title);
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Counts recorded requests whose target equals the path exactly. The list grows for the whole
  // test, so callers take a count before an action and compare with it afterwards.
  std::size_t sent(std::string_view path) {
    std::size_t count = 0;
    for (const auto& request : stand_in_.requests()) {
      count += request.target == path ? 1 : 0;
    }
    return count;
  }

  std::string installation() {
    return std::string(app_->controller->lock().value()->device_identity().at("id").as_string());
  }

  // Declaration order is part of the setup. The folders come first because later members take
  // their paths, the server precedes the two services built on it, and the environment settings
  // precede app_. Destruction runs in reverse, so the page, the commands, the application and the
  // mixer go before the variables are restored and the folders and server disappear.
  const TempFolder data_{"running-onboarding"};
  const TempFolder mixer_dir_{"running-onboarding-mixer"};
  const TempFolder leader_folder_{"running-onboarding-leader"};
  const TempFolder online_folder_{"running-onboarding-online"};
  // Concurrent serving matters to the test that counts overlapping logins: a server taking one
  // request at a time would keep them apart by itself and prove nothing about the application.
  morvel_test_support::HttpsStandIn stand_in_{online_folder_.path(),
                                              morvel_test_support::Scheme::Https,
                                              morvel_test_support::Serving::Concurrent};
  OnlineLibrary online_{stand_in_};
  OnboardingService onboarding_{stand_in_, online_};
  const OnlineLibrary::Member leader_ = online_.add_device("Leider");
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv show_data_{"MORVEL_SHOW_DATA", data_.path().string()};
  const ScopedEnv mixer_env_{"SORVANE_NATIVE_DATA", mixer_dir_.path().string()};
  // The port is known only once stand_in_ is constructed, so this member has to stay below it.
  // Together with the next variable it sends the application's cloud traffic to the local server
  // and names the certificate file to use for it.
  const ScopedEnv port_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
  const ScopedEnv no_beacons_{"MORVEL_PEER_TEST_DISCOVERY", "0"};
  // Binds to loopback, and port 0 lets the system choose a free one, so parallel runs do not
  // collide.
  const ScopedEnv bind_{"MORVEL_PEER_TEST_BIND", "127.0.0.1:0"};
  std::unique_ptr<BandMixerStandIn> mixer_;
  std::shared_ptr<AppRuntime> app_;
  commands::Commands commands_;
  // Takes the handler while commands_ is still without the application; SetUp registers that
  // later, so no call may be made through page_ before SetUp has finished.
  PageHarness page_{commands_.handler()};
};

// Follows one login from an empty device to a linked one and checks each place that must agree on
// the outcome: the answer, the pending record, the library, the peer band code, the suite profile
// and the cloud link. It then checks what a second login does on the same device.
TEST_F(RunningOnboardingApp, ALoginAdoptsTheLeadersLibraryBothLinksAndTheFixedIdentity) {
  const Result<bj::value> before = onboarding("local-status");
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->at("member"), bj::value(nullptr));
  EXPECT_EQ(before->at("configured"), bj::value(false));

  const Result<bj::value> done = onboarding("login", login_body("Harlo"));
  ASSERT_TRUE(done.has_value()) << done.error();
  // Comparing canonical text pins the complete answer, so an extra or missing field fails the test
  // as well as a wrong one.
  EXPECT_EQ(morvel_base::json::canonical_text(*done),
            R"({"member":"Harlo","state":"complete","welcome":true})");
  EXPECT_EQ(read(data_.path() / "onboarding-pending.json"),
            R"({"complete":true,"member":"Harlo"})");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Leiderslied", "Tweede nummer"}));
  const Result<bj::value> band = app_->peer->api("peer/code", bj::object());
  ASSERT_TRUE(band.has_value()) << band.error();
  EXPECT_EQ(band->at("code"), bj::value(kBand));
  const auto profile = morvel_network::suite::load(data_.path()).value();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->member, "Harlo");
  // The profile and the controller must name the same installation. The payload check further down
  // compares with that same id, so the service, the profile and the library all refer to one
  // device.
  EXPECT_EQ(profile->installation_id, installation());
  const Result<bj::value> status = app_->cloud->status();
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->at("configured"), bj::value(true));
  EXPECT_EQ(status->at("enabled"), bj::value(true));

  // What the native login carried, and that the password is kept nowhere here.
  const std::vector<bj::value> accepted = onboarding_.accepted();
  // Exactly one accepted request shows that a password login needs no separate request, approval
  // or completion step.
  ASSERT_EQ(accepted.size(), 1u);
  const bj::value& payload = accepted[0].at("payload");
  EXPECT_EQ(payload.at("platform"), bj::value("macos"));
  // Compared with a literal, as in the approved-request test, so both places have to change
  // together with the application's version.
  EXPECT_EQ(payload.at("version"), bj::value("0.9.56"));
  EXPECT_EQ(payload.at("installation_id"), bj::value(installation()));
  // The device had no stored link yet. The second login below shows the opposite case, where the
  // field is present.
  EXPECT_FALSE(payload.as_object().contains("existing_token"));
  EXPECT_FALSE(any_file_holds(data_.path(), kPassword));

  const Result<bj::value> after = onboarding("local-status");
  ASSERT_TRUE(after.has_value()) << after.error();
  EXPECT_EQ(after->at("member"), bj::value("Harlo"));
  EXPECT_EQ(after->at("configured"), bj::value(true));
  EXPECT_EQ(after->at("host_candidate"), bj::value(true));
  // "poll" answers from the saved record.
  // (The linked cloud service's own rounds reach the stand-in meanwhile: count onboarding's.)
  const auto onboarding_sent = [this] {
    // Counts only onboarding paths and the native login, because the background rounds of the
    // linked library would change a total count at unpredictable moments.
    std::size_t count = 0;
    for (const auto& request : stand_in_.requests()) {
      count += request.target.starts_with("/api/bandapp/v1/onboarding/") ||
               request.target == "/api/bandapp/v1/native/login";
    }
    return count;
  };
  // Taken just before the poll and compared just after it: an equal count proves that the answer
  // came from disk without a request.
  const std::size_t asked = onboarding_sent();
  EXPECT_EQ(morvel_base::json::canonical_text(onboarding("poll", nullptr).value()),
            R"({"member":"Harlo","state":"complete","welcome":true})");
  EXPECT_EQ(onboarding_sent(), asked);

  // Signing in again finds the stored link: sent as the existing token, no new link.
  ASSERT_TRUE(onboarding("login", login_body("Harlo")).has_value());
  EXPECT_TRUE(onboarding_.accepted().back().at("payload").as_object().contains("existing_token"));
  // The suite profile already names the first member, so an ordinary login cannot switch to
  // another. The switch goes through the local "identity-change" operation, which also involves
  // the mixer app.
  EXPECT_EQ(onboarding("login", login_body("Telvi")).error(),
            "Dit toestel heeft al een andere vaste gebruiker. Bestaande gegevens blijven staan.");
}

// Each refused login is checked for its sentence, for whether a request left the device, and for
// unchanged guarded files. The closing login shows that the device was still able to join after
// all those refusals.
TEST_F(RunningOnboardingApp, RefusedLoginsChangeNoFileAndInputChecksSendNothing) {
  // A device with a library of its own, switched-off link and a pending join attempt.
  ASSERT_TRUE(show_api(*app_, "song/edit",
                       bj::parse(R"({"heads":[],"song":{"id":"0d1e2f30-4a5b-4c6d-8e7f-)"
                                 R"(0000000000e1","title":"Eigen nummer"}})"))
                  .has_value());
  write(data_.path() / "onboarding-pending.json", R"({"id":"oud","state":"pending"})");
  // Taken after the song edit and the pending record are in place, so the comparison covers a
  // library and a join attempt that a careless refusal could overwrite.
  const auto files = guarded(data_.path());
  const std::string login_path = "/api/bandapp/v1/native/login";
  // One refused login. The sent field tells whether the refusal comes from the service, which
  // costs one request, or from the local input check, which costs none.
  struct Case {
    std::string name;
    bj::value body;
    std::string sentence;
    bool sent;
  };
  // Names must match exactly, including case and blanks, and the name is checked before the
  // password: the fourth case breaks both rules and gets the sentence about the name. A password
  // that is empty, over 256 bytes or not a string shares one sentence. Only the wrong but
  // well-formed password reaches the service.
  const std::vector<Case> cases = {
      {"a blank before the name", login_body(" Harlo"), "Kies je naam", false},
      {"another case", login_body("harlo"), "Kies je naam", false},
      {"no member", bj::object{{"password", kPassword}}, "Kies je naam", false},
      {"the name before the password", login_body(" Harlo", std::string(257, 'p')), "Kies je naam",
       false},
      {"257 bytes", login_body("Harlo", std::string(257, 'p')), "Vul het bandwachtwoord in", false},
      {"empty", login_body("Harlo", ""), "Vul het bandwachtwoord in", false},
      {"not a text", bj::object{{"member", "Harlo"}, {"password", 5}}, "Vul het bandwachtwoord in",
       false},
      {"a wrong password", login_body("Harlo", "fout"), "Bandwachtwoord onjuist", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again for each case, so that the comparison measures this login alone and not the
    // requests of earlier cases.
    const std::size_t before = sent(login_path);
    EXPECT_EQ(onboarding("login", c.body).error(), c.sentence);
    EXPECT_EQ(sent(login_path), before + (c.sent ? 1 : 0));
    EXPECT_EQ(guarded(data_.path()), files);
  }
  EXPECT_EQ(onboarding("WIE BEN IK").error(), "Onbekende onboardingactie");
  EXPECT_EQ(onboarding("").error(), "Onbekende onboardingactie");
  EXPECT_EQ(guarded(data_.path()), files);

  // 256 bytes are a password.
  const std::string longest(256, 'p');
  // The service has to expect the long password too. With 257 bytes refused above and 256 accepted
  // here, both sides of the limit are covered.
  onboarding_.set_password(longest);
  const Result<bj::value> done = onboarding("login", login_body("Varnel", longest));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_FALSE(any_file_holds(data_.path(), longest));
  // Joining merges instead of replacing: the device's own song stays beside the two songs of the
  // leader.
  EXPECT_EQ(titles(), (std::vector<std::string>{"Eigen nummer", "Leiderslied", "Tweede nummer"}));
}

// The device first creates a band of its own and switches to self mode. A login would bring in a
// different band, which must be refused while that mode holds, and the empty title list shows that
// the refusal came before any leader song was imported.
TEST_F(RunningOnboardingApp, AnotherBandOnAnAutonomousDeviceIsRefusedBeforeTheImport) {
  const Result<bj::value> created = show_api(*app_, "peer/create", bj::object{{"name", "Toetsen"}});
  ASSERT_TRUE(created.has_value()) << created.error();
  const Result<bj::value> self = show_api(*app_, "peer/mode", bj::object{{"mode", "self"}});
  ASSERT_TRUE(self.has_value()) << self.error();
  // Taken after the band and the mode are set, so it contains the device's own peer file that the
  // refusal must leave alone.
  const auto files = guarded(data_.path());
  const Result<bj::value> refused = onboarding("login", login_body("Harlo"));
  ASSERT_FALSE(refused.has_value());
  // Only the opening of the sentence is pinned; the rest may vary without failing the test.
  EXPECT_TRUE(refused.error().starts_with("Dit toestel staat op Zelf bedienen. Kies eerst Volgen"))
      << refused.error();
  EXPECT_EQ(guarded(data_.path()), files);
  EXPECT_TRUE(titles().empty());
}

// Changes the cloud link at the worst moment, while the service is handling the login, so the
// device's view from before the request no longer matches the disk when the answer arrives.
TEST_F(RunningOnboardingApp, ALinkChangedWhileTheLoginRunsStopsItBeforeAnyChange) {
  const fs::path cloud = data_.path() / "cloud.json";
  // The path is captured by value, so the callback does not depend on a local variable of the test
  // when the service calls it.
  onboarding_.set_on_login([cloud] {
    write(cloud, R"({"enabled":false,"origin":"https://app.morvel.nl","token":null})");
  });
  const auto files = guarded(data_.path());
  EXPECT_EQ(onboarding("login", login_body("Harlo")).error(),
            "De online koppeling is intussen gewijzigd. Probeer opnieuw.");
  // The expected state is the earlier one with just cloud.json replaced by what the callback
  // wrote. The refusal must therefore keep the other writer's change as well as leave the
  // remaining files alone.
  auto changed = files;
  changed["cloud.json"] = read(cloud);
  EXPECT_EQ(guarded(data_.path()), changed);
  EXPECT_TRUE(titles().empty());

  // The next try meets the switched-off file: linked, then off again.
  onboarding_.set_on_login(nullptr);
  ASSERT_TRUE(onboarding("login", login_body("Harlo")).has_value());
  // The file written by the callback had enabled set to false. Joining fills in the link but keeps
  // that switch, unlike a first login on a fresh device, which ends up enabled.
  const bj::value status = app_->cloud->status().value();
  EXPECT_EQ(status.at("configured"), bj::value(true));
  EXPECT_EQ(status.at("enabled"), bj::value(false));
}

// Walks through the join by request: start writes a pending record and a QR code, polls wait for
// approval, and the first poll after the approval does the whole import and reports completion to
// the service.
TEST_F(RunningOnboardingApp, AnApprovedRequestJoinsFromTheLeadersLibrary) {
  const Result<bj::value> started = onboarding("start", bj::object());
  ASSERT_TRUE(started.has_value()) << started.error();
  ASSERT_TRUE(started->is_object()) << morvel_base::json::canonical_text(*started);
  const std::string id(started->at("id").as_string());
  EXPECT_EQ(started->at("state"), bj::value("pending"));
  // The request code is taken from the stored record, since the test needs it to work out what the
  // QR code should hold.
  const std::string request_code(
      bj::parse(read(data_.path() / "onboarding-pending.json")).at("request").as_string());
  EXPECT_EQ(decoded(online_folder_.path(), std::string(started->at("qr").as_string())),
            "https://app.morvel.nl/k#toestel=" + request_code);
  const std::string verification(started->at("verification").as_string());
  EXPECT_EQ(verification.size(), 8u);
  const bj::value pending = bj::parse(read(data_.path() / "onboarding-pending.json"));
  // The record keeps the library digest from the moment of the request. A later poll compares it
  // with the current one to notice edits made in between, as the next test shows.
  EXPECT_EQ(pending.at("original_revision"),
            bj::value(app_->controller->lock().value()->revision_digest()));
  EXPECT_EQ(pending.at("cloud_fingerprint").as_string().size(), 64u);
  // The request as the service saw it.
  const bj::value request = onboarding_.accepted().back().at("payload");
  EXPECT_EQ(request.at("service"), bj::value("native"));
  EXPECT_EQ(request.at("platform"), bj::value("macos"));
  EXPECT_EQ(request.at("version"), bj::value("0.9.56"));

  // Nothing has been approved yet, so the poll reports the same id and a null member. It changes
  // nothing that would prevent the later poll from joining.
  const Result<bj::value> waiting = onboarding("poll", nullptr);
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  EXPECT_EQ(morvel_base::json::canonical_text(*waiting),
            R"({"id":")" + id + R"(","member":null,"state":"pending"})");

  // The management device approves it for Ravik.
  ASSERT_TRUE(morvel_browser_bridge::onboarding::http("approve", leader_.token,
                                                      bj::object{{"id", id}, {"member", "Ravik"}})
                  .has_value());
  // This single call fetches the approval, imports the library, stores the links and sends the
  // completion, so all results below can be checked as soon as it returns.
  const Result<bj::value> joined = onboarding("poll", nullptr);
  ASSERT_TRUE(joined.has_value()) << joined.error();
  EXPECT_EQ(morvel_base::json::canonical_text(*joined),
            R"({"member":"Ravik","state":"complete","welcome":true})");
  EXPECT_EQ(read(data_.path() / "onboarding-member.json"),
            R"({"applied":true,"id":")" + id + R"(","member":"Ravik"})");
  EXPECT_EQ(titles(), (std::vector<std::string>{"Leiderslied", "Tweede nummer"}));
  EXPECT_EQ(app_->cloud->status().value().at("configured"), bj::value(true));
  EXPECT_EQ(app_->peer->api("peer/code", bj::object()).value().at("code"), bj::value(kBand));
  const auto profile = morvel_network::suite::load(data_.path()).value();
  ASSERT_TRUE(profile.has_value());
  // On this route the profile's device id is the id of the join request, which ties the stored
  // identity to the record the service approved.
  EXPECT_EQ(profile->device_id, id);
  EXPECT_EQ(profile->member, "Ravik");
  const bj::value complete = onboarding_.accepted().back();
  // The completion is the last step the service accepted. Its revision equals the digest of the
  // library after the import, so it describes the finished state and not the one from before the
  // join.
  EXPECT_EQ(complete.at("action"), bj::value("complete"));
  EXPECT_EQ(complete.at("payload").at("cleaned"), bj::value(true));
  EXPECT_EQ(complete.at("payload").at("revision"),
            bj::value(app_->controller->lock().value()->revision_digest()));
  // A started device that is now linked is told so.
  EXPECT_EQ(onboarding("start", bj::object()).error(),
            "Dit toestel is al geldig gekoppeld. Je hoeft niet opnieuw te scannen; gegevens "
            "blijven behouden.");
}

// Uses one approved request for two refused polls. Each has a different obstacle, and the first
// must leave the pending request usable, or the second could not reach its own check.
TEST_F(RunningOnboardingApp, AnEditSinceTheRequestOrALinkInArrayFormStopsTheJoinBeforeTheImport) {
  const Result<bj::value> started = onboarding("start", bj::object());
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string id(started->at("id").as_string());
  ASSERT_TRUE(morvel_browser_bridge::onboarding::http("approve", leader_.token,
                                                      bj::object{{"id", id}, {"member", "Ravik"}})
                  .has_value());
  // A link of another token in the array form the online library also reads.
  write(data_.path() / "cloud.json",
        R"([true,"https://app.morvel.nl","morvel-sync-1_)" + std::string(64, 'c') + R"("])");
  // Includes the link just written, so the comparison also proves that the foreign token is
  // neither converted to another form nor replaced.
  const auto linked = guarded(data_.path());
  EXPECT_EQ(onboarding("poll", nullptr).error(),
            "Dit toestel heeft al online toegang. Gebruik het bandwachtwoord om die toegang te "
            "herstellen; gegevens en sleutels blijven staan.");
  EXPECT_EQ(guarded(data_.path()), linked);
  EXPECT_TRUE(titles().empty());

  // Removing the link clears the first obstacle. The edit that follows then changes the library
  // digest away from the one stored with the request, which is the second obstacle.
  fs::remove(data_.path() / "cloud.json");
  ASSERT_TRUE(show_api(*app_, "song/edit",
                       bj::parse(R"({"heads":[],"song":{"id":"0d1e2f30-4a5b-4c6d-8e7f-)"
                                 R"(0000000000e2","title":"Later"}})"))
                  .has_value());
  const auto edited = guarded(data_.path());
  EXPECT_EQ(onboarding("poll", nullptr).error(),
            "De bibliotheek is sinds het koppelverzoek gewijzigd. Niets gewist; start een nieuwe "
            "koppeling.");
  EXPECT_EQ(guarded(data_.path()), edited);
  EXPECT_EQ(titles(), (std::vector<std::string>{"Later"}));
  // The service must not hear of a completion for a join that did not happen. Together with the
  // missing member file this shows that neither side regards the device as joined.
  for (const bj::value& step : onboarding_.accepted()) {
    EXPECT_NE(step.at("action"), bj::value("complete"));
  }
  EXPECT_FALSE(fs::exists(data_.path() / "onboarding-member.json"));
}

// Makes the join fail late, after the import and the link but before the member file is stored,
// and checks that the online library is not left suspended by the interrupted work.
TEST_F(RunningOnboardingApp, AfterAFailedApplyTheOnlineLibraryRunsRoundsAgain) {
  const std::string id(onboarding("start", bj::object()).value().at("id").as_string());
  ASSERT_TRUE(morvel_browser_bridge::onboarding::http("approve", leader_.token,
                                                      bj::object{{"id", id}, {"member", "Ravik"}})
                  .has_value());
  // The member file cannot be written: its temporary name is taken by a folder.
  fs::create_directories(data_.path() / "onboarding-member.tmp" / "vol");
  EXPECT_EQ(onboarding("poll", nullptr).error(), "Koppelstatus niet opgeslagen");
  // The flag is read directly because a suspended library would give no error of its own; its
  // rounds would simply not run.
  EXPECT_FALSE(app_->cloud->inner()->suspended.load());
  // The link made before the failure syncs: its rounds run and register this device.
  EXPECT_TRUE(morvel_test_support::eventually([&] {
    const Result<bj::value> status = app_->cloud->status();
    return status.has_value() && status->at("last_success").is_number();
  }));
  // The record is not marked applied, so the next poll checks again and finds the import.
  fs::remove_all(data_.path() / "onboarding-member.tmp");
  // The first poll had already imported the leader's songs, so the digest no longer equals the one
  // stored at the start. The retry therefore stops with the same sentence as a user's edit, even
  // though the folder blocking the file is gone.
  EXPECT_EQ(onboarding("poll", nullptr).error(),
            "De bibliotheek is sinds het koppelverzoek gewijzigd. Niets gewist; start een nieuwe "
            "koppeling.");
}

// Covers the management side from refusal without a link, through listing and approving a request,
// to the invitation and the log. The joining device is simulated with a bare client, so the
// application acts purely as host.
TEST_F(RunningOnboardingApp, TheHostOperationsOfAManagementDevice) {
  EXPECT_EQ(onboarding("host", bj::object{{"op", "status"}}).error(),
            "Koppel de online bibliotheek op het beheertoestel");
  // A second device in the online library, given the installation the band is registered under.
  // The application links as this device, and its token is the one expected on the host requests
  // below.
  const OnlineLibrary::Member own = online_.add_device("Beheer");
  online_.set_installation(own.id, std::string(kLeaderInstallation));
  ASSERT_TRUE(app_->cloud->api("cloud/connect", bj::object{{"code", own.code}}).has_value());

  // A device elsewhere asks to join.
  const TempFolder joining("running-onboarding-joining");
  // Works from its own folder and so with its own device identity, separate from the one of the
  // application.
  const morvel_browser_bridge::onboarding::Client client(joining.path());
  const bj::value asked =
      client.call("request", bj::object{{"service", "native"}, {"name", "Nieuw"}}).value();
  const std::string id(asked.at("id").as_string());

  // The operation name is checked before anything else is done with the input, and it is
  // case-sensitive: "Status" is unknown while "status" works.
  EXPECT_EQ(onboarding("host", bj::object{{"input", bj::object()}}).error(),
            "Onboardingactie ontbreekt");
  EXPECT_EQ(onboarding("host", bj::object{{"op", "Status"}}).error(), "Onbekende beheeractie");
  const bj::value status = onboarding("host", bj::object{{"op", "status"}}).value();
  EXPECT_EQ(status.at("requests").as_array().at(0).at("id"), bj::value(id));
  // Counts approvals the service accepted, so a refused second approval leaves the number
  // unchanged.
  const auto approvals = [&] {
    std::size_t count = 0;
    for (const bj::value& step : onboarding_.accepted()) {
      count += step.at("action") == bj::value("approve") ? 1 : 0;
    }
    return count;
  };
  const bj::value approve{{"op", "approve"}, {"input", {{"id", id}, {"member", "Ravik"}}}};
  ASSERT_TRUE(onboarding("host", approve).has_value());
  EXPECT_EQ(approvals(), 1u);
  // The same approval again: the request is no longer pending, so the repeat is refused instead of
  // admitting the device twice or under another member.
  EXPECT_EQ(onboarding("host", approve).error(), "Koppelverzoek is intussen veranderd");
  EXPECT_EQ(approvals(), 1u);
  for (const auto& request : stand_in_.requests()) {
    // The join request is left out because the new device has no token yet. The other onboarding
    // requests are management calls and must carry the token of the linked device.
    if (request.target.starts_with("/api/bandapp/v1/onboarding/") &&
        request.target != "/api/bandapp/v1/onboarding/request") {
      EXPECT_EQ(request.authorization, "Bearer " + own.token);
    }
  }

  const bj::value invite = onboarding("host", bj::object{{"op", "invite"}}).value();
  EXPECT_TRUE(invite.at("qr").as_string().starts_with("<svg"));
  EXPECT_FALSE(invite.as_object().contains("url"));
  const bj::value log = onboarding("host", bj::object{{"op", "log"}}).value();
  // The log operation both returns the text and stores it; the two must be identical, so the file
  // can be passed on in place of the answer.
  EXPECT_EQ(read(data_.path() / "onboarding-logboek.json"), log.at("text").as_string());
  EXPECT_TRUE(log.at("text").as_string().starts_with("[\n  {\n    \"event\": \"request "));
}

// Follows the order in which the host involves the service and the other party. The action list
// shows each step the service accepted, and the handoff list shows what the mixer app was asked,
// so a step in the wrong place changes one of them.
TEST_F(RunningOnboardingApp, TheHostAdmitsAndRevokesTheMixerAppsAndBrowsersDevices) {
  const OnlineLibrary::Member own = online_.add_device("Beheer");
  ASSERT_TRUE(app_->cloud->api("cloud/connect", bj::object{{"code", own.code}}).has_value());
  const auto actions = [&] {
    std::vector<std::string> sent;
    for (const bj::value& step : onboarding_.accepted()) {
      sent.emplace_back(step.at("action").as_string());
    }
    return sent;
  };
  using Actions = std::vector<std::string>;

  // A request of the mixer app: its answer goes out as the approval's delivery.
  const std::string mixer =
      onboarding_.add_request("mix", bj::object{{"name", "Mengtafel"}}, "pending");
  const bj::value approve{{"op", "approve"}, {"input", {{"id", mixer}, {"member", "Ravik"}}}};
  ASSERT_TRUE(onboarding("host", approve).has_value());
  // The host first fetches the request's details, since they decide who has to admit the device:
  // the mixer app, the web bridge or nobody else. The approval comes only after that party has
  // answered.
  EXPECT_EQ(actions(), (Actions{"detail", "approve"}));
  ASSERT_EQ(mixer_->handoffs().size(), 1u);
  EXPECT_EQ(mixer_->handoffs()[0].at("op"), bj::value("bridge"));
  EXPECT_EQ(mixer_->handoffs()[0].at("input").at("id"), bj::value(mixer));
  // The grant issued by the mixer app travels inside the approval, so the joining device receives
  // it from the service.
  EXPECT_EQ(onboarding_.accepted().back().at("payload").at("delivery").at("grant"),
            bj::value("mix-grant"));

  // A browser's request needs the web bridge: without it no approval is sent.
  const std::string browser = onboarding_.add_request(
      "setlist", bj::object{{"browser_id", "5b0e6a52-3f4e-4b8a-9d5e-000000000001"}}, "pending");
  const Result<bj::value> admitted = onboarding(
      "host", bj::object{{"op", "approve"}, {"input", {{"id", browser}, {"member", "Telvi"}}}});
  ASSERT_FALSE(admitted.has_value());
  EXPECT_EQ(admitted.error(), "Webbrug niet gereed");
  // Only a "detail" was added. The missing bridge stopped the admission before the approval, so
  // the request stays open at the service.
  EXPECT_EQ(actions(), (Actions{"detail", "approve", "detail"}));

  // Revoking a joined mixer device tells the mixer app first; one without a grant only the
  // service.
  const std::string joined =
      onboarding_.add_request("mix", bj::object{{"web_grant", "mix-grant"}}, "complete");
  ASSERT_TRUE(
      onboarding("host", bj::object{{"op", "revoke"}, {"input", {{"id", joined}}}}).has_value());
  EXPECT_EQ(mixer_->handoffs().back().at("op"), bj::value("revoke"));
  // The mixer app knows the device by the grant it issued, so the revocation passes "mix-grant"
  // and not the id of the join request.
  EXPECT_EQ(mixer_->handoffs().back().at("input"), bj::parse(R"({"id":"mix-grant"})"));
  const std::string plain = onboarding_.add_request("native", bj::object{}, "complete");
  ASSERT_TRUE(
      onboarding("host", bj::object{{"op", "revoke"}, {"input", {{"id", plain}}}}).has_value());
  // Read in pairs: the mixer approval gives detail and approve, the browser attempt only detail,
  // and the two revocations give detail and revoke each, seven steps in total.
  EXPECT_EQ(actions(),
            (Actions{"detail", "approve", "detail", "detail", "revoke", "detail", "revoke"}));
  // Still the bridge and the one revoke: the native device has no grant, so the mixer app was not
  // asked about it.
  EXPECT_EQ(mixer_->handoffs().size(), 2u);
  // A refusal of the mixer app keeps the service's record.
  mixer_->refuse("revoke", "Sorvane kent deze koppeling niet");
  EXPECT_EQ(onboarding("host", bj::object{{"op", "revoke"}, {"input", {{"id", joined}}}}).error(),
            "Sorvane kent deze koppeling niet");
  // The last step is the lookup, with no revoke after it. Had the service been told first, the
  // mixer app would keep admitting a device that is already gone from the list.
  EXPECT_EQ(actions().back(), "detail");
}

// Uses the local channel on which the mixer app reaches this application, first for reading the
// identity from files in various states, then for changing the member.
TEST_F(RunningOnboardingApp, TheMixerAppAsksTheIdentityAndChangesTheMember) {
  const auto ask = [](std::string_view op, bj::value input = bj::object()) {
    return BandMixerStandIn::ask_local(bj::object{{"op", op}, {"input", std::move(input)}});
  };
  EXPECT_EQ(ask("identity").value(), bj::value(nullptr));
  const fs::path member = data_.path() / "onboarding-member.json";
  const std::string record = R"({"applied":true,"id":"X","member":"Ravik"})";
  // The record is padded with spaces, which JSON permits after the value, so only the size
  // differs. At 4095 bytes it is read; at 4096 the answer is null, the same as without a file.
  for (const std::size_t size : {4095u, 4096u}) {
    SCOPED_TRACE(size);
    write(member, record + std::string(size - record.size(), ' '));
    const Result<bj::value> answer = ask("identity");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, size == 4095u ? bj::parse(record) : bj::value(nullptr));
  }
  write(member, "{");
  // A small file that is not JSON gives an error, unlike an absent or too large one, which gives
  // null.
  EXPECT_EQ(ask("identity").error(), "Toestelidentiteit ongeldig");
  fs::remove(member);
  EXPECT_EQ(ask("accept").error(), "Onbekende lokale onboardingactie");
  EXPECT_EQ(ask("bridge", bj::object{{"browser_id", "b"}}).error(), "Webbrug niet gereed");

  ASSERT_TRUE(onboarding("login", login_body("Harlo")).has_value());
  const bj::value identity = ask("identity").value();
  EXPECT_EQ(identity.at("member"), bj::value("Harlo"));
  EXPECT_EQ(identity.at("applied"), bj::value(true));
  EXPECT_EQ(identity.at("revision"), bj::value(0));

  // Names the member the caller believes is current, so a change based on an outdated identity can
  // be told apart, and carries the band password because the change runs a new login.
  const bj::value change{{"member", "Telvi"},
                         {"password", kPassword},
                         {"expected_member", "Harlo"},
                         {"confirm", true}};
  const Result<bj::value> changed = ask("identity-change", change);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(morvel_base::json::canonical_text(*changed),
            R"({"member":"Telvi","state":"complete","welcome":true})");
  EXPECT_TRUE(fs::exists(data_.path() / "suite-profile.previous"));
  const auto profile = morvel_network::suite::load(data_.path()).value();
  EXPECT_EQ(profile->member, "Telvi");
  // The login left revision 0, as the identity answer above shows, and the change of member raises
  // it by one.
  EXPECT_EQ(profile->revision, 1u);
  std::vector<std::string> ops;
  for (const bj::value& handoff : mixer_->handoffs()) {
    EXPECT_EQ(handoff.at("actor"), bj::value("native-setlist-onboarding"));
    ops.emplace_back(handoff.at("op").as_string());
  }
  // The mixer app is asked beforehand whether it agrees and told to adopt afterwards. That order
  // lets it refuse while nothing has changed yet, which the last part of this test uses.
  EXPECT_EQ(ops, (std::vector<std::string>{"identity-check", "identity-adopt"}));
  EXPECT_EQ(mixer_->handoffs()[1].at("input").at("profile").at("member"), bj::value("Telvi"));
  // A repeat after that success passes: the stored profile already names the new member.
  ASSERT_TRUE(ask("identity-change", change).has_value());
  EXPECT_FALSE(any_file_holds(data_.path(), kPassword));

  // A refusal of the mixer app stops the change before the login is sent.
  mixer_->refuse("identity-check", "Sorvane weigert de naamwissel");
  // Counted after the earlier logins of this test, so an equal count afterwards shows that the
  // refused check kept the new login from being sent.
  const std::size_t logins = sent("/api/bandapp/v1/native/login");
  EXPECT_EQ(onboarding("identity-change", bj::object{{"member", "Orik-Joss"},
                                                     {"password", kPassword},
                                                     {"expected_member", "Telvi"},
                                                     {"confirm", true}})
                .error(),
            "Sorvane weigert de naamwissel");
  EXPECT_EQ(sent("/api/bandapp/v1/native/login"), logins);
}

// Starts a member change over the local channel and a login from the page at about the same time,
// and counts how many logins the service is handling at once. Both entrances must share one queue,
// since each action reads and then rewrites the same identity files.
TEST_F(RunningOnboardingApp, ALocalAndAPageBandActionRunOneAfterTheOther) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  onboarding_.set_on_login([&] {
    // Raises the number of logins in progress and keeps the highest value seen. The pause that
    // follows holds each login open for 300 ms, long enough for a second one to show up as 2.
    most = std::max(most.load(), ++running);
    std::this_thread::sleep_for(300ms);
    --running;
  });
  ASSERT_TRUE(onboarding("login", login_body("Harlo")).has_value());
  const bj::value change{{"member", "Telvi"},
                         {"password", kPassword},
                         {"expected_member", "Harlo"},
                         {"confirm", true}};
  // Succeeds in either order: if the page login runs first it is refused for naming another member
  // and leaves the identity as it was, and if it runs second the change is already done.
  std::thread local([&] {
    EXPECT_TRUE(
        BandMixerStandIn::ask_local(bj::object{{"op", "identity-change"}, {"input", change}})
            .has_value());
  });
  // Sends without waiting for the answer, so the two actions are under way together. The answer is
  // collected after the thread has been joined.
  const std::uint64_t page =
      page_.send("onboarding_api", bj::object{{"action", "login"}, {"body", login_body("Telvi")}});
  local.join();
  const std::optional<bridge::Delivery> answer = page_.answer(page);
  // Only the arrival of an answer is checked, because whether the page login succeeds depends on
  // which of the two went first.
  EXPECT_TRUE(answer.has_value());
  // The first login already brought the maximum to 1, so this checks that it did not rise above
  // that when the other two were started together.
  EXPECT_EQ(most.load(), 1);
}

TEST_F(RunningOnboardingApp, WhileTheAppSleepsTheLocalServerTakesNoConnection) {
  const auto ask = [] {
    return BandMixerStandIn::ask_local(bj::object{{"op", "identity"}, {"input", bj::object()}});
  };
  ASSERT_TRUE(ask().has_value());
  // Moves the monotonic clock seven hours ahead without waiting, and the next line does the same
  // for wall time so that the two agree. Both stay shifted until the end of the test.
  morvel_base::clock::ScopedMonotonicClock clock(morvel_base::clock::monotonic_now() + 7h);
  morvel_base::clock::ScopedWallClock wall(morvel_base::clock::wall_now() + 7h);
  ASSERT_TRUE(app_->activity->expire());
  // The server stops some time after the expiry, not within the call, so the check repeats for up
  // to five seconds. The same holds for its return after the wake-up.
  EXPECT_TRUE(morvel_test_support::eventually([&] { return !ask().has_value(); }, 5s));
  // The page route is closed during sleep too, but it answers with a sentence, whereas the local
  // channel simply takes no connection.
  EXPECT_EQ(onboarding("local-status").error(),
            "De opdracht is vervallen doordat de app pauzeerde of opnieuw werd geopend. Voer de "
            "handeling opnieuw uit.");
  // Activity wakes the application; after that both routes must work again without a restart.
  ASSERT_TRUE(app_->activity->touch());
  EXPECT_TRUE(morvel_test_support::eventually([&] { return ask().has_value(); }, 5s));
  EXPECT_TRUE(onboarding("local-status").has_value());
}

// Talks to the service directly with envelopes of its own making, to check the refusals on which
// the other tests depend for their meaning.
TEST_F(RunningOnboardingApp, TheServiceRefusesAReusedEnvelopeAndAnotherDevicesPoll) {
  namespace service = morvel_browser_bridge::onboarding;
  const std::string id(onboarding("start", bj::object()).value().at("id").as_string());
  // Built on the application's data folder, so it signs with the same device identity that made
  // the request and its first poll is accepted.
  const service::Client own(data_.path());
  const bj::object envelope = own.envelope("poll", bj::object{{"id", id}}).value();
  // The first use is accepted, which shows that the refusal on the next line is due to the
  // repetition and not to a faulty envelope.
  ASSERT_TRUE(service::http("poll", std::nullopt, envelope).has_value());
  EXPECT_EQ(service::http("poll", std::nullopt, envelope).error(), "Toestelbewijs al gebruikt");
  // The same request asked with another device's key.
  const TempFolder other("running-onboarding-other");
  EXPECT_EQ(service::Client(other.path()).call("poll", bj::object{{"id", id}}).error(),
            "Koppelverzoek hoort bij een ander toestel");
  // A proof that does not fit its payload.
  bj::object forged = own.envelope("poll", bj::object{{"id", id}}).value();
  // The payload is replaced after the proof was made for the original one, so the two no longer
  // belong together.
  forged["payload"] = bj::object{{"id", "ander"}};
  EXPECT_EQ(service::http("poll", std::nullopt, forged).error(), "Toestelbewijs ongeldig");
  // One each for the repeated envelope, the other device and the altered payload. The poll that
  // was accepted does not count.
  EXPECT_EQ(onboarding_.refused(), 3);
}

// The onboarding runtime is built last at start, and a local server that cannot start fails
// the start with its sentence.
TEST(RunningOnboardingStart, ALocalServerThatCannotStartFailsTheStart) {
  const TempFolder data("running-onboarding-start");
  const TempFolder online_folder("running-onboarding-start-online");
  morvel_test_support::HttpsStandIn stand_in(online_folder.path());
  stand_in.set_answer(morvel_test_support::http_answer("404 Not Found", ""));
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const ScopedEnv show_data("MORVEL_SHOW_DATA", data.path().string());
  const ScopedEnv port(morvel_cloud::kPortVariable, std::to_string(stand_in.port()));
  const ScopedEnv ca(morvel_cloud::kCaFileVariable, stand_in.ca_file().string());
  const ScopedEnv no_beacons("MORVEL_PEER_TEST_DISCOVERY", "0");
  const ScopedEnv bind("MORVEL_PEER_TEST_BIND", "127.0.0.1:0");
  // Something that is no file stands where the server publishes its port and key.
  fs::create_directories(data.path() / "onboarding-local.json" / "vol");
  // Starts the server alone against the same obstacle to obtain its sentence, so the test can
  // compare with it instead of repeating a text that may depend on the system. The callbacks only
  // satisfy the signature.
  const auto alone = morvel_browser_bridge::onboarding_local::Server::start_guarded(
      data.path(), [](const std::string&, const bj::value&) { return Result<bj::value>(nullptr); },
      [] { return true; });
  ASSERT_FALSE(alone.has_value());
  const Result<std::shared_ptr<AppRuntime>> app = runtime(data.path());
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error(), alone.error());
  // A failed start must not leave a half-built runtime registered for the process.
  EXPECT_EQ(built_runtime(), nullptr);
}

// What avahi-browse sees of the join requests from the other namespace of
// output/tests/avahi_netns.sh.
std::string browse_from_peer() {
  // Both variables must be set when this is called, because a std::string cannot be made from a
  // null pointer. The test skips itself before the first call when it is not run under the script.
  const char* ns = std::getenv("MORVEL_MDNS_PEER_NETNS");
  const char* bus = std::getenv("MORVEL_MDNS_PEER_BUS");
  // The options resolve the services found, print them in a parsable form and end after the
  // current list, so one call is one snapshot. Error output is merged in, which makes it visible
  // in the failure message of the caller.
  const std::string command = "ip netns exec '" + std::string(ns) +
                              "' env DBUS_SYSTEM_BUS_ADDRESS='" + std::string(bus) +
                              "' avahi-browse -rpt _morvel-onboard._udp 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  if (pipe != nullptr) {
    ::pclose(pipe);
  }
  return out;
}

// In the second namespace of output/tests/avahi_netns.sh, whose first namespace announces
// one join request: this device's own request is seen there with its verification until the
// join completes, and once linked its band-management "status" lists the other's request.
class AvahiOnboardingApp : public RunningOnboardingApp {};

TEST_F(AvahiOnboardingApp, TheRequestIsAdvertisedUntilTheJoinCompletesAndNearbyOnesListed) {
  if (std::getenv("MORVEL_MDNS_PEER_NETNS") == nullptr) {
    GTEST_SKIP() << "runs under output/tests/avahi_netns.sh";
  }
  const Result<bj::value> started = onboarding("start", bj::object());
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string id(started->at("id").as_string());
  const std::string verification(started->at("verification").as_string());
  const std::string request(
      bj::parse(read(data_.path() / "onboarding-pending.json")).at("request").as_string());
  // Declared outside the callback so that the last snapshot can be printed when the wait runs out.
  std::string seen;
  EXPECT_TRUE(morvel_test_support::eventually(
      [&] {
        seen = browse_from_peer();
        // The quotes are part of the search text, so the complete value has to match. Both the
        // request and its verification must appear in the same snapshot.
        return seen.find("\"request=" + request + "\"") != std::string::npos &&
               seen.find("\"proof=" + verification + "\"") != std::string::npos;
      },
      30s, 200ms))
      << seen;

  ASSERT_TRUE(morvel_browser_bridge::onboarding::http("approve", leader_.token,
                                                      bj::object{{"id", id}, {"member", "Ravik"}})
                  .has_value());
  ASSERT_TRUE(onboarding("poll", nullptr).has_value());
  EXPECT_TRUE(morvel_test_support::eventually(
      [&] {
        seen = browse_from_peer();
        // Searches without quotes this time, so any remaining announcement that begins with this
        // request code keeps the wait going.
        return seen.find("request=" + request) == std::string::npos;
      },
      30s, 200ms))
      << seen;

  // Linked now, this device manages: the other namespace's request is nearby.
  bj::value nearby;
  EXPECT_TRUE(morvel_test_support::eventually(
      [&] {
        const Result<bj::value> status = onboarding("host", bj::object{{"op", "status"}});
        // The field can be missing while nothing has been found yet, so this counts as not ready
        // rather than as a failure.
        if (!status.has_value() || !status->as_object().contains("nearby")) {
          return false;
        }
        nearby = status->at("nearby");
        return nearby.as_array().size() == 1;
      },
      30s, 200ms))
      << morvel_base::json::canonical_text(nearby);
  ASSERT_EQ(nearby.as_array().size(), 1u);
  // The name and the verification belong to the request that the script announces from the other
  // namespace, so they have to change together with it.
  EXPECT_EQ(nearby.at(0).at("name"), bj::value("Bandlid-Kees"));
  EXPECT_EQ(nearby.at(0).at("verification"), bj::value("0a1b2c3d"));
}

// With the web bridge running, but this device not linked: the "bridge" operation's checks in
// their order, then the bridge's own answer.
TEST(RunningOnboardingBridge, TheMixerAppsBrowserAdmissionChecksItsInputInOrder) {
  // Builds its own runtime because the shared fixture switches the web bridge off through
  // browser-bridge.json. Here that file is not written, and the service has to exist after the
  // start.
  const TempFolder data("running-onboarding-bridge");
  const TempFolder mixer_dir("running-onboarding-bridge-mixer");
  const TempFolder online_folder("running-onboarding-bridge-online");
  morvel_test_support::HttpsStandIn stand_in(online_folder.path());
  stand_in.set_answer(morvel_test_support::http_answer("404 Not Found", ""));
  const ScopedEnv headless("MORVEL_SHOW_HEADLESS", "1");
  const ScopedEnv show_data("MORVEL_SHOW_DATA", data.path().string());
  const ScopedEnv mixer_env("SORVANE_NATIVE_DATA", mixer_dir.path().string());
  const ScopedEnv port(morvel_cloud::kPortVariable, std::to_string(stand_in.port()));
  const ScopedEnv ca(morvel_cloud::kCaFileVariable, stand_in.ca_file().string());
  const ScopedEnv no_beacons("MORVEL_PEER_TEST_DISCOVERY", "0");
  const ScopedEnv bind("MORVEL_PEER_TEST_BIND", "127.0.0.1:0");
  const Result<std::shared_ptr<AppRuntime>> app = runtime(data.path());
  ASSERT_TRUE(app.has_value()) << app.error();
  ASSERT_NE((*app)->bridge->service(), nullptr);
  // Only needs to be present for the refusal cases: the last one carries it and gets as far as the
  // missing certificate. The successful admission below uses a real public key.
  const std::string key(88, 'A');
  const auto ask_bridge = [](const bj::value& input) {
    return BandMixerStandIn::ask_local(bj::object{{"op", "bridge"}, {"input", input}});
  };
  // Each case adds the next field, so the sentence shows which check comes first. A browser id of
  // the wrong type is treated as missing, and the certificate is looked at only when the input is
  // complete.
  const std::vector<std::pair<bj::value, std::string>> cases = {
      {bj::object(), "Toestel ontbreekt"},
      {bj::object{{"browser_id", 5}}, "Toestel ontbreekt"},
      {bj::object{{"browser_id", "b"}}, "Sleutel ontbreekt"},
      {bj::object{{"browser_id", "b"}, {"public_key", key}}, "Naam ontbreekt"},
      {bj::object{{"browser_id", "b"}, {"public_key", key}, {"name", "Telefoon"}},
       "Webbrug nog niet ingericht"},
  };
  for (const auto& [input, sentence] : cases) {
    SCOPED_TRACE(morvel_base::json::canonical_text(input));
    EXPECT_EQ(ask_bridge(input).error(), sentence);
  }

  // Once the bridge has its certificate, the mixer app's request admits the browser, which
  // "bridge/status" then lists.
  const TempFolder authority("running-onboarding-bridge-authority");
  // The setup takes three steps in this order: the bridge makes its request, the test authority
  // signs it, and the signed bundle is installed. The bundle is made from this request, so one
  // from another run cannot be used.
  const Result<bj::value> request = show_api(**app, "bridge/certificate-request", std::nullopt);
  ASSERT_TRUE(request.has_value()) << request.error();
  const std::string bundle = bridge_authority::signed_bundle(authority.path(), *request);
  ASSERT_TRUE(show_api(**app, "bridge/install-certificate", bj::parse(bundle)).has_value());
  // The bridge becomes ready some time after the installation call returns, and an admission sent
  // before that could still be refused.
  ASSERT_TRUE(morvel_test_support::eventually([&] {
    const Result<bj::value> status = show_api(**app, "bridge/status", std::nullopt);
    return status.has_value() && status->at("ready") == bj::value(true);
  }));
  const auto browser = morvel_browser_bridge::identity::Identity::create("setlist").value();
  const std::string point = morvel_base::base64::encode(browser.signer().value().public_key());
  const Result<bj::value> admitted = ask_bridge(
      bj::object{{"browser_id", browser.id}, {"public_key", point}, {"name", "Telefoon"}});
  ASSERT_TRUE(admitted.has_value()) << admitted.error();
  for (const char* field : {"grant", "root", "namespace", "endpoints"}) {
    EXPECT_TRUE(admitted->as_object().contains(field)) << field;
  }
  const bj::value status = show_api(**app, "bridge/status", std::nullopt).value();
  // Exactly one device: the refused requests above, which used the id "b", have left no entry
  // behind.
  ASSERT_EQ(status.at("devices").as_array().size(), 1u)
      << morvel_base::json::canonical_text(status);
  EXPECT_EQ(status.at("devices").at(0).at("name"), bj::value("Telefoon"));
}

}  // namespace
}  // namespace morvel_setlist_app_lib
