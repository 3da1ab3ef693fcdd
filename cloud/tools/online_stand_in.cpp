// The online library stand-in as a process of its own, for the page flows that run the real
// application: serves the HTTPS stand-in with the online library on 127.0.0.1 until it gets
// SIGTERM or SIGINT, with two devices of one band. Once the first one ("Gitaar", the
// application under test) has uploaded its library, the second one ("Bas") gets a snapshot of
// that same library with one song of its own added, as a second device of the band would.
//
//   morvel-online-stand-in <folder>
//
// writes <folder>/stand-in-ca.pem (the CA to trust) and then <folder>/stand-in.json:
// {"port": …, "ca_file": …, "code": the first device's code, "second_song": {"id", "title"}}.
// Point the application at it with MORVEL_SHOW_HEADLESS=1, MORVEL_SERVICE_TEST_PORT and
// MORVEL_SERVICE_TEST_CA.
#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/src/records.h"
#include "core/src/sync.h"
#include "test_support/https_stand_in.h"
#include "test_support/online_library.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kSongId = "b45e0f1a-2c3d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr std::string_view kSongTitle = "Van de bas";

// The first device's library with the second device's song added, or none while the first
// snapshot is not there or does not read.
std::optional<std::string> derived(const std::string& snapshot, const std::string& actor) {
  auto json = morvel_base::json::parse(snapshot, 6'291'456);
  if (!json.has_value()) {
    return std::nullopt;
  }
  auto store = morvel_show_core::sync::Store::from_json(std::move(json).value());
  if (!store.has_value()) {
    return std::nullopt;
  }
  morvel_show_core::Song song;
  song.id = std::string(kSongId);
  song.title = std::string(kSongTitle);
  const std::string key = "song:" + song.id;
  if (!store->edit(key, actor, song.to_json(), store->heads(key)).has_value()) {
    return std::nullopt;
  }
  return morvel_base::json::canonical_text(store->to_json());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: morvel-online-stand-in <folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  morvel_test_support::HttpsStandIn stand_in(folder);
  stand_in.set_answer(morvel_test_support::http_answer("404 Not Found", ""));
  morvel_test_support::OnlineLibrary online(stand_in);
  const auto first = online.add_device("Gitaar");
  const auto second = online.add_device("Bas");
  const std::string actor = morvel_base::uuid::new_v4();

  bj::object described{{"port", stand_in.port()},
                       {"ca_file", stand_in.ca_file().string()},
                       {"code", first.code},
                       {"second_song", bj::object{{"id", kSongId}, {"title", kSongTitle}}}};
  {
    const fs::path partial = folder / "stand-in.json.part";
    std::ofstream(partial) << bj::serialize(described);
    fs::rename(partial, folder / "stand-in.json");
  }

  timespec pause{0, 100'000'000};
  while (sigtimedwait(&stop, nullptr, &pause) < 0) {
    const auto uploaded = online.current(first.id);
    if (uploaded.has_value() && !online.current(second.id).has_value()) {
      if (const auto bytes = derived(uploaded->bytes, actor)) {
        online.put_snapshot(second.id, *bytes);
      }
    }
  }
  return 0;
}
