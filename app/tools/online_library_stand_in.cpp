// The maker's service for the page flows and the running application's tests: the tests' HTTPS
// stand-in of the service's host with the online library, the member profiles and the update
// server on it, run as a program of its own on 127.0.0.1. The library holds two devices of one
// band: the one the flow links with its device code, and "Drumcomputer", whose snapshot holds
// one song, "Drumsolo"; the linked device's token reaches the personal profile of "Harlo" in
// "morvel", stored at revision 3 with {"theme":"donker"}; it takes the diagnosis uploads of
// support; the onboarding service, native login and the browser's web login take the band
// password "bandwachtwoord" with "Drumcomputer" as the band's leader. The update server
// publishes diredadi 0.9.57 for "mac", a file of 1 MiB. The assistant answers the linked device's
// bearer and knows one conversation; the same assistant also runs as a developer's own server over
// plain HTTP. Connections are served at once, so a turn's stream holds up no other request. Writes
// {"port", "ca_file", "code", "band_password", "release", "duvo_conversation",
// "duvo_dev_port"} to the file it is given once it listens, and serves until SIGTERM or
// SIGINT. With --client (the build's online copy of the browser client) it serves the client
// at /apps/diredadi/ too; with --damaged-device the band has a third device, "Bas", whose
// current snapshot is damaged (its bytes are not the announced ones) and whose previous one
// holds the song "Baslijn"; its id is "damaged_device" in the answer file. Tests only.
//
// The developer's assistant may follow a script (the optional third argument, a JSON file):
//   {"statuses": [status, ...],      answers of GET "" in turn, then the usual status
//    "turns": [{"key", "cued", "events": [[name, data], ...]}, ...],
//                                    the stream of the turn whose body has that key
//                                    ("message:" and the message, "results:" and the first
//                                    tool_use_id, "stop", "retry"); a cued turn writes each
//                                    event only on a GET of "/usage", which a flow sends
//                                    through duvo_api
//    "fixtures": [{"method", "target", "status", "body"}, ...]}
// Then it also answers a turn of a conversation it does not know with 404 and "expired", and
// on SIGTERM writes every request it saw as JSON lines ({method, target, body}) to
// <folder>/duvo-dev/requests.jsonl.
//
//   online_library_stand_in <answer file> <folder> [<assistant script>] [--client <folder>]
//                           [--damaged-device]
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/src/files.h"
#include "base/src/json.h"
#include "core/src/controller.h"
#include "test_support/assistant_service.h"
#include "test_support/browser_client_site.h"
#include "test_support/https_stand_in.h"
#include "test_support/member_profiles.h"
#include "test_support/onboarding_service.h"
#include "test_support/online_library.h"
#include "test_support/update_server.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kLeaderInstallation = "5b0e6a52-3f4e-4b8a-9d5e-7c1f2a3b4c5d";
constexpr std::string_view kBandCode =
    "morvel-peer-1:5d3c0ffee0ddba11ab1e5eed5a1ad5c0ffeeb0a710ad5ca1ab1e0ddba115eed5";
constexpr std::string_view kBandPassword = "bandwachtwoord";

constexpr std::string_view kSong =
    R"({"heads":[],"song":{"id":"0d1e2f30-4a5b-4c6d-8e7f-00000000d001","title":"Drumsolo"}})";
constexpr std::string_view kBassSong =
    R"({"heads":[],"song":{"id":"0d1e2f30-4a5b-4c6d-8e7f-00000000d002","title":"Baslijn"}})";

// The canonical export of a library that holds `song`, as a device's round uploads it.
std::string other_library(const fs::path& folder, std::string_view song = kSong) {
  auto controller = morvel_show_core::Controller::create(folder / "library.json");
  if (!controller.has_value()) {
    return {};
  }
  if (!controller->api("song/edit", bj::parse(song)).has_value()) {
    return {};
  }
  const auto store = controller->api("sync/export", bj::object());
  return store.has_value() ? morvel_base::json::canonical_text(*store) : std::string();
}

// The developer's assistant set up from its script; false when the script cannot be read.
bool follow_script(const fs::path& file, morvel_test_support::AssistantService& duvo) {
  const auto text = morvel_base::files::read_file(file, 4 * 1024 * 1024);
  boost::system::error_code error;
  const bj::value script = text.has_value() ? bj::parse(*text, error) : bj::value();
  if (!text.has_value() || error || !script.is_object()) {
    return false;
  }
  const bj::object& object = script.as_object();
  if (const bj::value* statuses = object.if_contains("statuses");
      statuses != nullptr && statuses->is_array()) {
    for (const bj::value& status : statuses->as_array()) {
      duvo.queue_status(bj::serialize(status));
    }
  }
  if (const bj::value* turns = object.if_contains("turns"); turns != nullptr && turns->is_array()) {
    for (const bj::value& turn : turns->as_array()) {
      std::vector<std::string> pieces;
      for (const bj::value& event : turn.at("events").as_array()) {
        pieces.push_back(
            morvel_test_support::sse(event.at(0).as_string(), bj::serialize(event.at(1))));
      }
      const bj::value* cued = turn.as_object().if_contains("cued");
      duvo.script_turn_for(std::string(turn.at("key").as_string()), std::move(pieces),
                           cued != nullptr && cued->is_bool() && cued->as_bool()
                               ? morvel_test_support::Cue::EachPiece
                               : morvel_test_support::Cue::None);
    }
  }
  if (const bj::value* fixtures = object.if_contains("fixtures");
      fixtures != nullptr && fixtures->is_array()) {
    for (const bj::value& fixture : fixtures->as_array()) {
      duvo.set_fixture(std::string(fixture.at("method").as_string()),
                       std::string(fixture.at("target").as_string()),
                       morvel_test_support::http_answer(fixture.at("status").as_string(),
                                                        bj::serialize(fixture.at("body")),
                                                        "Content-Type: application/json\r\n"));
    }
  }
  duvo.refuse_unknown_turns();
  return true;
}

// Every request the stand-in saw, one JSON line each.
std::string request_lines(const morvel_test_support::HttpsStandIn& stand_in) {
  std::string lines;
  for (const morvel_test_support::SeenRequest& request : stand_in.requests()) {
    boost::system::error_code error;
    bj::value body = request.body.empty() ? bj::value(nullptr) : bj::parse(request.body, error);
    if (error) {
      body = bj::string(request.body);
    }
    lines += bj::serialize(bj::object{
        {"method", request.method}, {"target", request.target}, {"body", std::move(body)}});
    lines += '\n';
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<fs::path> client;
  std::optional<std::string> script;
  bool damaged = false;
  bool usable = args.size() >= 2;
  for (std::size_t i = 2; usable && i < args.size(); ++i) {
    if (args[i] == "--client" && i + 1 < args.size()) {
      client = args[++i];
    } else if (args[i] == "--damaged-device") {
      damaged = true;
    } else if (i == 2 && !args[i].starts_with("--")) {
      script = args[i];
    } else {
      usable = false;
    }
  }
  if (!usable) {
    std::cerr << "usage: online_library_stand_in <answer file> <folder> [<assistant script>] "
                 "[--client <folder>] [--damaged-device]\n";
    return 2;
  }
  const fs::path answer_file = args[0];
  const fs::path folder = args[1];
  // The stand-in's thread inherits the mask: the signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fs::create_directories(folder / "drumcomputer");
  const std::string snapshot = other_library(folder / "drumcomputer");
  if (snapshot.empty()) {
    std::cerr << "no library for the second device\n";
    return 1;
  }
  morvel_test_support::HttpsStandIn stand_in(folder, morvel_test_support::Scheme::Https,
                                             morvel_test_support::Serving::Concurrent);
  if (client.has_value()) {
    morvel_test_support::serve_browser_client(stand_in, *client);
  }
  morvel_test_support::OnlineLibrary online(stand_in);
  morvel_test_support::MemberProfiles profiles(stand_in);
  const auto self = online.add_device("Desktop");
  profiles.bind(self.token, "", "morvel", "Harlo");
  profiles.store("morvel", "Harlo", 3, R"({"theme":"donker"})");
  const auto other = online.add_device("Drumcomputer");
  online.put_snapshot(other.id, snapshot);
  // The onboarding service and native login: "Drumcomputer" leads the band, and a member who
  // signs in with the band password joins from its library.
  online.set_installation(other.id, std::string(kLeaderInstallation));
  morvel_test_support::OnboardingService onboarding(stand_in, online);
  onboarding.set_band(std::string(kBandCode), std::string(kLeaderInstallation));
  onboarding.set_password(std::string(kBandPassword));
  morvel_test_support::UpdateServer updates(stand_in);
  std::string release_bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < release_bytes.size(); ++i) {
    release_bytes[i] = static_cast<char>(i * 7 % 251);
  }
  const bj::object release = updates.publish("diredadi", "mac", "0.9.57", std::move(release_bytes));

  morvel_test_support::AssistantService duvo(stand_in);
  duvo.set_bearer_check([bearer = "Bearer " + self.token](std::string_view authorization) {
    return authorization == bearer;
  });
  const std::string conversation = duvo.add_conversation("member");
  fs::create_directories(folder / "duvo-dev");
  morvel_test_support::HttpsStandIn dev_stand_in(folder / "duvo-dev",
                                                 morvel_test_support::Scheme::Http,
                                                 morvel_test_support::Serving::Concurrent);
  // Before the assistant's own routes, which take every path under its base: a flow's cue.
  std::atomic<morvel_test_support::AssistantService*> cued{nullptr};
  dev_stand_in.route("GET", std::string(morvel_test_support::AssistantService::kBase) + "/usage",
                     [&cued](const morvel_test_support::SeenRequest&) {
                       if (morvel_test_support::AssistantService* assistant = cued.load();
                           assistant != nullptr) {
                         assistant->cue();
                       }
                       return morvel_test_support::http_answer(
                           "200 OK", R"({"cued":true})", "Content-Type: application/json\r\n");
                     });
  morvel_test_support::AssistantService dev_duvo(dev_stand_in);
  cued.store(&dev_duvo);
  if (script.has_value() && !follow_script(*script, dev_duvo)) {
    std::cerr << "the assistant script cannot be read\n";
    return 1;
  }

  bj::object answer{{"duvo_conversation", conversation},
                    {"duvo_dev_port", dev_stand_in.port()},
                    {"port", stand_in.port()},
                    {"ca_file", stand_in.ca_file().string()},
                    {"code", self.code},
                    {"band_password", kBandPassword},
                    {"release", release}};
  if (damaged) {
    fs::create_directories(folder / "bas");
    const std::string good = other_library(folder / "bas", kBassSong);
    const auto bass = online.add_device("Bas");
    online.put_snapshot(bass.id, good);
    online.put_snapshot(bass.id, snapshot);  // The good one becomes the previous.
    // The current one announced under 64 hex digits of its own, with another's bytes.
    online.set_current(bass.id, std::string(64, 'e'), snapshot.size(), snapshot);
    answer["damaged_device"] = bass.id;
  }
  const fs::path part = answer_file.string() + ".part";
  std::ofstream(part) << bj::serialize(answer);
  fs::rename(part, answer_file);

  int signal = 0;
  sigwait(&stop, &signal);
  if (script.has_value() && !morvel_base::files::write_atomically(
                                 folder / "duvo-dev" / "requests.jsonl",
                                 request_lines(dev_stand_in), morvel_base::files::Privacy::Shared)
                                 .has_value()) {
    std::cerr << "the assistant's requests cannot be written\n";
    return 1;
  }
  return 0;
}
