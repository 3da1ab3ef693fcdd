// The maker's service for the page flows and the running application's tests: the tests' HTTPS
// stand-in of the service's host with the online library, the member profiles and the update
// server on it, run as a program of its own on 127.0.0.1. The library holds two devices of one
// band: the one the flow links with its device code, and "Drumcomputer", whose snapshot holds
// one song, "Drumsolo"; the linked device's token reaches the personal profile of "Harlo" in
// "morvel", stored at revision 3 with {"theme":"donker"}; it takes the diagnosis uploads of
// support. The update server publishes diredadi
// 0.9.57 for "mac", a file of 1 MiB. The assistant answers the linked device's bearer and knows
// one conversation; the same assistant also runs as a developer's own server over plain HTTP.
// Connections are served at once, so a turn's stream holds up no other request. Writes
// {"port", "ca_file", "code", "release", "duvo_conversation", "duvo_dev_port"} to the file it
// is given once it listens, and serves until SIGTERM or SIGINT. With --client (the build's
// online copy of the browser client) it serves the client at /apps/diredadi/ too; with
// --damaged-device the band has a third device, "Bas", whose current snapshot is damaged (its
// bytes are not the announced ones) and whose previous one holds the song "Baslijn"; its id is
// "damaged_device" in the answer file. Tests only.
//
//   online_library_stand_in <answer file> <folder> [--client <folder>] [--damaged-device]
#include <signal.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "core/src/controller.h"
#include "test_support/assistant_service.h"
#include "test_support/browser_client_site.h"
#include "test_support/https_stand_in.h"
#include "test_support/member_profiles.h"
#include "test_support/online_library.h"
#include "test_support/update_server.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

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

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<fs::path> client;
  bool damaged = false;
  bool usable = args.size() >= 2;
  for (std::size_t i = 2; usable && i < args.size(); ++i) {
    if (args[i] == "--client" && i + 1 < args.size()) {
      client = args[++i];
    } else if (args[i] == "--damaged-device") {
      damaged = true;
    } else {
      usable = false;
    }
  }
  if (!usable) {
    std::cerr << "usage: online_library_stand_in <answer file> <folder> [--client <folder>] "
                 "[--damaged-device]\n";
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
  morvel_test_support::AssistantService dev_duvo(dev_stand_in);

  bj::object answer{{"duvo_conversation", conversation},
                          {"duvo_dev_port", dev_stand_in.port()},
                          {"port", stand_in.port()},
                          {"ca_file", stand_in.ca_file().string()},
                          {"code", self.code},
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
  return 0;
}
