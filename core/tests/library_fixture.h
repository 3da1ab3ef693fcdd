// What the controller's action tests share: a controller on a library.json in a fresh
// temporary folder per test (removed afterwards), a fixed clock and random source, and small
// helpers to build bodies and read heads as the page sends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/random.h"
#include "core/src/controller.h"
#include "core/src/records.h"

namespace morvel_show_core::testing_support {

// A JSON object of `members`, in that order.
inline boost::json::value with(
    std::initializer_list<std::pair<boost::json::string_view, boost::json::value>> members) {
  boost::json::object object;
  for (const auto& [key, value] : members) {
    object.emplace(key, value);
  }
  return object;
}

class LibraryTest : public ::testing::Test {
 protected:
  explicit LibraryTest(std::uint64_t seed = 11) : random_(seed) {}

  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("library-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = folder_ / "library.json";
    Result<Controller> made = Controller::create(path_);
    ASSERT_TRUE(made.has_value()) << made.error();
    controller_.emplace(std::move(made).value());
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  Controller& controller() { return *controller_; }

  // The item's current heads, as a page would send them back.
  boost::json::value heads(std::string_view key) {
    boost::json::array list;
    for (const std::string& head : controller().data().store.heads(key)) {
      list.emplace_back(head);
    }
    return list;
  }

  // "song/edit" of `record` with its current heads; must succeed.
  void edit_song(const Song& record) {
    const std::string key = std::string(kSongPrefix) + record.id;
    const Result<boost::json::value> answer =
        controller().api("song/edit", with({{"song", record.to_json()}, {"heads", heads(key)}}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }

  std::filesystem::path folder_;
  std::filesystem::path path_;
  morvel_base::clock::ScopedWallClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};
  morvel_base::random::ScopedRandomOverride random_;
  std::optional<Controller> controller_;
};

}  // namespace morvel_show_core::testing_support
