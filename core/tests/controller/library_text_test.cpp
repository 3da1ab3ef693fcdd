// Every save writes its text from the item texts kept since the save before: after every kind
// of change, the file must hold byte for byte what writing the library afresh gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/src/controller.h"
#include "core/src/library_text.h"
#include "core/src/records.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing_support::kAlpha;
using testing_support::kBeta;
using testing_support::kCharlie;
using testing_support::kSetId;
using testing_support::kSongE;
using testing_support::with;

class LibraryTextTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    data() = testing_support::three_songs(data().actor, {kAlpha, kBeta, kCharlie});
    ASSERT_TRUE(controller().save().has_value());
  }

  static std::string song_key(std::string_view id) { return std::string(kSongPrefix) + std::string(id); }
  static std::string set_key() { return std::string(kSetPrefix) + std::string(kSetId); }

  void ok(std::string_view action, const bj::value& body) {
    const Result<bj::value> answer = controller().api(action, body);
    ASSERT_TRUE(answer.has_value()) << action << ": " << answer.error();
  }

  // The library's store as another device has it after its own changes: `title` for the
  // song kBeta, written on the heads this device has too, and a song of its own.
  sync::Store other_device(std::string_view title, int number) const {
    sync::Store other = controller().data().store;
    EXPECT_TRUE(other.edit(song_key(kBeta), testing_support::kWriter,
                           testing_support::song(kBeta, title).to_json(),
                           other.heads(song_key(kBeta))));
    const Song added = testing_support::song(number, "Van elders " + std::to_string(number));
    EXPECT_TRUE(other.edit(song_key(added.id), testing_support::kWriter, added.to_json(), {}));
    return other;
  }

  // A folder in the library file's place: the save's rename fails until it is gone.
  void block_saves() {
    fs::remove(path_);
    fs::create_directories(path_ / "inside");
  }
  void unblock_saves() { fs::remove_all(path_); }
};

TEST_F(LibraryTextTest, EverySaveWritesWhatTheLibraryWrittenAfreshGives) {
  struct Step {
    std::string name;
    std::function<void()> act;
  };
  const std::vector<Step> steps = {
      {"song/edit of a new song",
       [&] { edit_song(testing_support::song(kSongE, "Nieuw")); }},
      {"song/edit of a song", [&] { edit_song(testing_support::song(kAlpha, "alpha, anders")); }},
      {"set/save",
       [&] {
         ok("set/save", with({{"set", testing_support::setlist(kSetId, "Winter",
                                                               {std::string(kCharlie),
                                                                std::string(kAlpha)})
                                          .to_json()},
                              {"heads", heads(set_key())}}));
       }},
      {"set/select", [&] { ok("set/select", with({{"id", bj::string(kSetId)}})); }},
      {"song/select", [&] {
         ok("song/select", with({{"id", bj::string(kAlpha)}, {"index", 1}}));
       }},
      {"song/select of the current song", [&] {
         ok("song/select", with({{"id", bj::string(kAlpha)}}));
       }},
      {"song/step forward", [&] { ok("song/step", with({{"direction", 1}})); }},
      {"song/step back", [&] { ok("song/step", with({{"direction", -1}})); }},
      {"device/rename", [&] { ok("device/rename", with({{"name", "Podium links"}})); }},
      {"midi/settings", [&] { ok("midi/settings", with({{"wrap", true}})); }},
      {"sync/import that joins two heads",
       [&] {
         put(song_key(kBeta), testing_support::song(kBeta, "Beta hier").to_json());
         ok("sync/import", with({{"store", other_device("Beta daar", 7).to_json()}}));
       }},
      {"song/delete",
       [&] {
         const Result<bj::value> preview =
             controller().api("song/delete_preview", with({{"id", bj::string(kCharlie)}}));
         ASSERT_TRUE(preview.has_value()) << preview.error();
         ok("song/delete", *preview);
       }},
      {"set/delete",
       [&] { ok("set/delete", with({{"id", bj::string(kSetId)}, {"heads", heads(set_key())}})); }},
      {"a failed song/edit, then a save",
       [&] {
         block_saves();
         const std::string key = song_key(kAlpha);
         EXPECT_FALSE(controller()
                          .api("song/edit",
                               with({{"song", testing_support::song(kAlpha, "mislukt").to_json()},
                                     {"heads", heads(key)}}))
                          .has_value());
         unblock_saves();
         ASSERT_TRUE(controller().save().has_value());
       }},
      {"a failed sync/import taken back, then a save",
       [&] {
         block_saves();
         EXPECT_FALSE(controller()
                          .api("sync/import", with({{"store", other_device("Nog eens", 8).to_json()}}))
                          .has_value());
         unblock_saves();
         ASSERT_TRUE(controller().save().has_value());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const std::string afresh = controller().data().to_text();
    EXPECT_EQ(file_text(), afresh);
    const Result<std::string> snapshot = controller().private_snapshot_text();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(*snapshot, afresh);
  }
}

TEST(LibraryText, KeptItemTextsFollowItemsThatComeAndGo) {
  Data data = Controller::fresh_data();
  LibraryText kept;
  EXPECT_EQ(kept.write(data), data.to_text());
  const auto put = [&](const Song& record) {
    const std::string key = std::string(kSongPrefix) + record.id;
    ASSERT_TRUE(data.store.edit(key, data.actor, record.to_json(), data.store.heads(key)));
  };
  for (int number = 0; number < 5; ++number) {
    put(testing_support::song(number, "Nummer " + std::to_string(number)));
  }
  EXPECT_EQ(kept.write(data), data.to_text());
  put(testing_support::song(2, "Anders"));  // Kept items on both sides of the changed one.
  data.current = testing_support::song_id(2);
  EXPECT_EQ(kept.write(data), data.to_text());
  // A store with fewer items, and one with an item before every kept one.
  const sync::Store full = data.store;
  data.store = sync::Store::create(std::string(kFreshLibraryId));
  put(testing_support::song(3, "Alleen"));
  EXPECT_EQ(kept.write(data), data.to_text());
  data.store = full;
  Song first;
  first.id = "00000000-0000-4000-8000-000000000000";
  first.title = "Eerst";
  put(first);
  EXPECT_EQ(kept.write(data), data.to_text());
}

}  // namespace
}  // namespace morvel_show_core
