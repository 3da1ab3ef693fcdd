// What the controller tests share: a fresh temporary folder per test (removed afterwards)
// under a fixed clock and random source, a controller on a library.json in it, and small
// helpers to build bodies, read heads as the page sends them and write items straight into
// the store as another device or an earlier action would have.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/random.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/tests/controller_test_access.h"
#include "core/tests/records_fixture.h"
#include "test_support/temp_folder.h"

namespace morvel_show_core::testing_support {

// The controller's answers to a change sent with heads that are not the item's own, and to
// one sent without heads.
inline constexpr std::string_view kStale = "Dit item is gewijzigd. Lees de versies opnieuw.";
inline constexpr std::string_view kNoHeads = "Revisies ontbreken";

// The actor of the revisions tests write as another device would.
inline constexpr std::string_view kWriter = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A JSON object of `members`, in that order.
inline boost::json::value with(
    std::initializer_list<std::pair<boost::json::string_view, boost::json::value>> members) {
  boost::json::object object;
  for (const auto& [key, value] : members) {
    object.emplace(key, value);
  }
  return object;
}

// A fresh library of `actor` with the songs "alpha" (kAlpha), "Beta" (kBeta) and "charlie"
// (kCharlie), so that the playing order without a set is alpha, Beta, charlie; and, where
// `set_songs` is not empty, the setlist kSetId "Zomer" playing them (not made active).
inline Data three_songs(std::string_view actor, const std::vector<std::string_view>& set_songs) {
  Data data = Controller::fresh_data();
  data.actor = std::string(actor);
  for (const auto& [id, title] :
       {std::pair{kAlpha, "alpha"}, std::pair{kBeta, "Beta"}, std::pair{kCharlie, "charlie"}}) {
    EXPECT_TRUE(data.store.edit(std::string(kSongPrefix) + std::string(id), data.actor,
                                song(id, title).to_json(), {}));
  }
  if (!set_songs.empty()) {
    const Setlist set =
        setlist(kSetId, "Zomer", std::vector<std::string>(set_songs.begin(), set_songs.end()));
    EXPECT_TRUE(data.store.edit(std::string(kSetPrefix) + set.id, data.actor, set.to_json(), {}));
  }
  return data;
}

// A fresh temporary folder per test, removed afterwards, with `path_` the library.json in
// it (not yet written), under a fixed clock and random source. For tests that open their
// controllers themselves.
class FolderTest : public ::testing::Test {
 protected:
  // 2023-11-14T22:13:20Z.
  static constexpr std::chrono::system_clock::time_point kNow{
      std::chrono::milliseconds(1'700'000'000'000)};

  explicit FolderTest(std::uint64_t seed = 11, std::chrono::system_clock::time_point now = kNow)
      : clock_(now), random_(seed) {}

  // The bytes of library.json; empty while there is none.
  std::string file_text() const {
    const Result<std::optional<std::string>> read =
        morvel_base::files::read_file_if_exists(path_, kMaxLibraryFile);
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.has_value() ? read->value_or("") : "";
  }
  // The inode of library.json: a save that replaces the file gives it a new one.
  ino_t file_inode() const {
    struct stat info {};
    EXPECT_EQ(::stat(path_.c_str(), &info), 0);
    return info.st_ino;
  }

  const morvel_test_support::TempFolder temp_{"library"};  // Outlives every controller on it.
  const std::filesystem::path folder_ = temp_.path();
  std::filesystem::path path_ = folder_ / "library.json";
  morvel_base::clock::ScopedWallClock clock_;
  morvel_base::random::ScopedRandomOverride random_;
};

// FolderTest with a controller opened on `path_` before each test: a fresh library that is
// saved by the first change.
class LibraryTest : public FolderTest {
 protected:
  explicit LibraryTest(std::uint64_t seed = 11, std::chrono::system_clock::time_point now = kNow)
      : FolderTest(seed, now) {}

  void SetUp() override {
    FolderTest::SetUp();
    Result<Controller> made = Controller::create(path_);
    ASSERT_TRUE(made.has_value()) << made.error();
    controller_.emplace(std::move(made).value());
  }

  Controller& controller() { return *controller_; }
  const Controller& controller() const { return *controller_; }
  Data& data() { return ControllerTestAccess::data(*controller_); }
  Runtime& runtime() { return ControllerTestAccess::runtime(*controller_); }
  const Runtime& runtime() const { return ControllerTestAccess::runtime(*controller_); }

  // The saved library file as the next start would read it.
  Data saved() const {
    const Result<std::string> file = morvel_base::files::read_file(path_, kMaxLibraryFile);
    EXPECT_TRUE(file.has_value());
    const Result<Data> data = Data::from_text(file.has_value() ? *file : std::string());
    EXPECT_TRUE(data.has_value());
    return data.has_value() ? *data : Data();
  }

  // The item's current heads, as a page would send them back.
  boost::json::value heads(std::string_view key) const {
    boost::json::array list;
    for (const std::string& head : controller().data().store.heads(key)) {
      list.emplace_back(head);
    }
    return list;
  }

  // Writes `value` (absent: deletes) as the next revision of `key` in `store`, by `actor`;
  // the write must succeed.
  static void put(sync::Store& store, const std::string& key,
                  std::optional<boost::json::value> value, std::string_view actor = kWriter) {
    const Result<std::string> edited = store.edit(key, actor, std::move(value), store.heads(key));
    ASSERT_TRUE(edited.has_value()) << edited.error();
  }
  // The same in the library's store, by this device, as an earlier action of its own would
  // have.
  void put(const std::string& key, std::optional<boost::json::value> value) {
    put(data().store, key, std::move(value), data().actor);
  }

  // Gives `key` in `store` two heads, as a merge with another device that changed it too
  // leaves it: `mine` by "device-a", `theirs` by "device-b", both on the current heads.
  static void fork(sync::Store& store, const std::string& key, const boost::json::value& mine,
                   const boost::json::value& theirs) {
    sync::Store other = store;
    const std::set<std::string> heads = store.heads(key);
    ASSERT_TRUE(store.edit(key, "device-a", mine, heads).has_value());
    ASSERT_TRUE(other.edit(key, "device-b", theirs, heads).has_value());
    const Result<std::size_t> merged = store.merge(other);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    ASSERT_EQ(store.heads(key).size(), 2u);
  }
  // The same in the library's store.
  void fork(const std::string& key, const boost::json::value& mine,
            const boost::json::value& theirs) {
    fork(data().store, key, mine, theirs);
  }

  // Gives `key` a second head, so it is in conflict (in memory): `there` written by `other`
  // on a copy of the store, `here` by this device, then the copy merged in.
  void conflict(const std::string& key, const boost::json::value& here,
                const boost::json::value& there, std::string_view other = "other-device") {
    sync::Store elsewhere = controller().data().store;
    ASSERT_TRUE(elsewhere.edit(key, other, there, elsewhere.heads(key)).has_value());
    put(key, here);
    ASSERT_TRUE(data().store.merge(elsewhere).has_value());
    ASSERT_EQ(data().store.heads(key).size(), 2u);
  }

  // Gives the song `id` a second head, so it is in conflict (in memory): titled "Hier" on
  // this device and "Elders" on another.
  void conflict_song(std::string_view id) {
    conflict(std::string(kSongPrefix) + std::string(id), song(id, "Hier").to_json(),
             song(id, "Elders").to_json());
  }

  // "song/edit" of `record` with its current heads; must succeed.
  void edit_song(const Song& record) {
    const std::string key = std::string(kSongPrefix) + record.id;
    const Result<boost::json::value> answer =
        controller().api("song/edit", with({{"song", record.to_json()}, {"heads", heads(key)}}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
  }

  // `action` with `body` is refused with `sentence`, and the library stays as it was.
  void expect_refused(std::string_view action, const boost::json::value& body,
                      std::string_view sentence) {
    const std::string before = controller().data().to_text();
    const Result<boost::json::value> answer = controller().api(action, body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), sentence);
    EXPECT_EQ(controller().data().to_text(), before);
  }

  // A body `action` must refuse with `sentence`; `name` tells the cases apart.
  struct Refusal {
    std::string name;
    std::string action;
    boost::json::value body;
    std::string sentence;
  };
  // Each case is refused as expect_refused checks. Where given, `unchanged` describes more
  // that the refusal must leave as it was (the file, the navigation).
  void expect_refusals(const std::vector<Refusal>& cases,
                       const std::function<std::string()>& unchanged = nullptr) {
    for (const Refusal& refusal : cases) {
      SCOPED_TRACE(refusal.name + " (" + refusal.action + ")");
      const std::string before = unchanged ? unchanged() : "";
      expect_refused(refusal.action, refusal.body, refusal.sentence);
      if (unchanged) {
        EXPECT_EQ(unchanged(), before);
      }
    }
  }

  std::optional<Controller> controller_;
};

}  // namespace morvel_show_core::testing_support
