/*
 * Builds the pieces the sync tests run on: a show core stored in a test folder, songs to fill it,
 * and a shared service record with no thread behind it. Changes to a library go through the
 * controller's own actions, and the helpers take its lock themselves, so a test must not hold that
 * lock when calling them.
 */
#include "cloud/tests/cloud_fixture.h"

#include <cstdio>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/records.h"

namespace morvel_cloud::testing {

namespace bj = boost::json;
namespace fs = std::filesystem;

SharedController controller_in(const fs::path& folder, const std::string& name) {
  auto created = morvel_show_core::Controller::create(folder / "library.json");
  EXPECT_TRUE(created.has_value()) << created.error();
  auto controller = std::make_shared<morvel_base::guarded::Guarded<morvel_show_core::Controller>>(
      std::string(kRestart), std::move(created).value());
  if (!name.empty()) {
    auto held = controller->lock().value();
    const auto named = held->api(
        "device/initialize", bj::value({{"name", name}, {"platform", "linux"}, {"model", "T1"}}));
    EXPECT_TRUE(named.has_value()) << named.error();
  }
  return controller;
}

void save_song(const SharedController& controller, const std::string& id,
               const std::string& title) {
  auto held = controller->lock().value();
  bj::array heads;
  // The edit names the versions it replaces. A new id has no heads and sends an empty list; a song
  // saved before sends its current ones.
  for (const std::string& head : held->data().store.heads("song:" + id)) {
    heads.emplace_back(head);
  }
  morvel_show_core::Song song;
  song.id = id;
  song.title = title;
  const auto saved =
      held->api("song/edit", bj::value({{"song", song.to_json()}, {"heads", heads}}));
  ASSERT_TRUE(saved.has_value()) << saved.error();
}

bool has_song(const SharedController& controller, const std::string& id, const std::string& title) {
  for (const auto& song : controller->lock().value()->songs()) {
    // Both must match, so after a rename the old title is no longer found.
    if (song.id == id && song.title == title) {
      return true;
    }
  }
  return false;
}

std::string song_id(int n) {
  // Twelve padded digits after a 24-character prefix make 36 characters, which fit with the
  // closing zero: 7 ends in 000000000007.
  char text[40];
  std::snprintf(text, sizeof text, "5e1f0c3a-0b7d-4c55-9a63-%012d", n);
  return text;
}

std::string digest(const SharedController& controller) {
  return controller->lock().value()->revision_digest();
}

std::string exported(const SharedController& controller) {
  auto held = controller->lock().value();
  return morvel_base::json::canonical_text(held->api("sync/export", bj::object()).value());
}

Online::Online() { stand_in.set_answer(morvel_test_support::http_answer("404 Not Found", "")); }

Config linked(const std::string& token) { return Config{true, std::string(kServiceOrigin), token}; }

std::shared_ptr<Inner> inner_for(const SharedController& controller, const fs::path& folder,
                                 const Config& config, const Transport& transport) {
  // Other fields keep their defaults: generation 0 and a round marked as due.
  State state;
  state.config = config;
  auto client = online_client(false, transport);
  auto direct = online_client(true, transport);
  EXPECT_TRUE(client.has_value() && direct.has_value());
  return std::make_shared<Inner>(folder / "cloud.json", std::move(client).value(),
                                 std::move(direct).value(), controller, std::move(state));
}

}  // namespace morvel_cloud::testing
