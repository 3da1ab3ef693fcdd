// Every save writes its text from the item texts kept since the save before: after every kind
// of change, the file must hold byte for byte what writing the library afresh gives.
#include "core/src/library_text.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/json.h"
#include "core/src/controller.h"
#include "core/src/domain.h"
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

// Starts its tests with three songs already saved, so that there are kept item texts before the
// first change. Most helpers act on the library under test; other_device changes only a copy of
// its store.
class LibraryTextTest : public testing_support::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    data() = testing_support::three_songs(data().actor, {kAlpha, kBeta, kCharlie});
    ASSERT_TRUE(controller().save().has_value());
  }

  static std::string song_key(std::string_view id) {
    return std::string(kSongPrefix) + std::string(id);
  }
  static std::string set_key() { return std::string(kSetPrefix) + std::string(kSetId); }

  // When the call is refused, the assertion ends only this helper; the step goes on and the
  // comparison after it still runs.
  void ok(std::string_view action, const bj::value& body) {
    const Result<bj::value> answer = controller().api(action, body);
    ASSERT_TRUE(answer.has_value()) << action << ": " << answer.error();
  }

  // The library's store as another device has it after its own changes: `title` for the
  // song kBeta, written on the heads this device has too, and a song of its own.
  sync::Store other_device(std::string_view title, int number) const {
    // A copy, so the library under test does not change. Pass a number whose song is not in the
    // library yet, since the new song is written without heads. The steps use 7 and later 8, as 7
    // has been merged by then.
    sync::Store other = controller().data().store;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function must return a store.
    EXPECT_TRUE(other.edit(song_key(kBeta), testing_support::kWriter,
                           testing_support::song(kBeta, title).to_json(),
                           other.heads(song_key(kBeta))));
    const Song added = testing_support::song(number, "Van elders " + std::to_string(number));
    EXPECT_TRUE(other.edit(song_key(added.id), testing_support::kWriter, added.to_json(), {}));
    return other;
  }

  // A folder in the library file's place: the save's rename fails until it is gone.
  void block_saves() {
    // The file has to go first, since a folder cannot be created under a name that a file holds.
    // The inner folder makes the obstacle non-empty, which is why clearing it takes remove_all.
    // Afterwards there is no file at all, so the next save cannot lean on an old one.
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
  // The steps run in order on one library and build on each other: the set saved here is selected
  // and finally deleted. Their bodies run only when the loop reaches them, so heads asked for
  // inside a step are those of that moment.
  const std::vector<Step> steps = {
      {"song/edit of a new song", [&] { edit_song(testing_support::song(kSongE, "Nieuw")); }},
      {"song/edit of a song", [&] { edit_song(testing_support::song(kAlpha, "alpha, anders")); }},
      {"set/save",
       [&] {
         // Charlie comes first and Alpha second, so the song/select with index 1 further on points
         // at Alpha's place in this set.
         ok("set/save",
            with({{"set", testing_support::setlist(kSetId, "Winter",
                                                   {std::string(kCharlie), std::string(kAlpha)})
                              .to_json()},
                  {"heads", heads(set_key())}}));
       }},
      {"set/select",
       [&] {
         ok("set/select", with({{"id", bj::string(kSetId)}}));
       }},
      {"song/select",
       [&] {
         ok("song/select", with({{"id", bj::string(kAlpha)}, {"index", 1}}));
       }},
      {"song/select of the current song",
       [&] {
         ok("song/select", with({{"id", bj::string(kAlpha)}}));
       }},
      {"song/step forward",
       [&] {
         ok("song/step", with({{"direction", 1}}));
       }},
      {"song/step back",
       [&] {
         ok("song/step", with({{"direction", -1}}));
       }},
      {"device/rename",
       [&] {
         ok("device/rename", with({{"name", "Podium links"}}));
       }},
      {"midi/settings",
       [&] {
         ok("midi/settings", with({{"wrap", true}}));
       }},
      {"sync/import that joins two heads",
       [&] {
         // The other store is copied after this put, so its change to kBeta is written on the
         // heads the put left behind.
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
       [&] {
         ok("set/delete", with({{"id", bj::string(kSetId)}, {"heads", heads(set_key())}}));
       }},
      {"a failed song/edit, then a save",
       [&] {
         // The save inside the edit cannot succeed. Whether or not the data keeps the new title,
         // the next save has to write what the data then holds, not a text prepared for the failed
         // one.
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
         EXPECT_FALSE(
             controller()
                 .api("sync/import", with({{"store", other_device("Nog eens", 8).to_json()}}))
                 .has_value());
         unblock_saves();
         ASSERT_TRUE(controller().save().has_value());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // The yardstick is written anew after each step, and both the saved file and the snapshot must
    // match it.
    const std::string afresh = controller().data().to_text();
    EXPECT_EQ(file_text(), afresh);
    const Result<std::string> snapshot = controller().private_snapshot_text();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(*snapshot, afresh);
  }
}

TEST(LibraryText, KeptItemTextsFollowItemsThatComeAndGo) {
  Data data = Controller::fresh_data();
  // One LibraryText lives through the writes below, so each later write starts from the texts of
  // the one before.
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
  // The new store holds only song 3, under a key known from the write before but with another
  // title, so the key alone must not bring back the text of Nummer 3.
  data.store = sync::Store::create(std::string(kFreshLibraryId));
  put(testing_support::song(3, "Alleen"));
  EXPECT_EQ(kept.write(data), data.to_text());
  // The last write saw just one item. Songs 0, 1, 2 and 4 now return, song 3 has its former title
  // again, and a new item sorts in front of them.
  data.store = full;
  Song first;
  first.id = "00000000-0000-4000-8000-000000000000";
  first.title = "Eerst";
  put(first);
  EXPECT_EQ(kept.write(data), data.to_text());
}

// The store's text is kept from one write to the next while its revisions stay; whatever
// changes around it, before or after it, the text is the one written afresh.
TEST(LibraryText, FieldsAroundAnUnchangedStoreAreWrittenAfresh) {
  Data data = Controller::fresh_data();
  for (int number = 0; number < 3; ++number) {
    const Song record = testing_support::song(number, "Nummer " + std::to_string(number));
    const std::string key = std::string(kSongPrefix) + record.id;
    ASSERT_TRUE(data.store.edit(key, data.actor, record.to_json(), {}));
  }
  LibraryText kept;
  EXPECT_EQ(kept.write(data), data.to_text());
  // Taken before song 1 is edited, to be put back later as a store with the same keys but an older
  // value.
  const sync::Store earlier = data.store;
  struct Case {
    std::string_view name;
    std::function<void()> change;
  };
  // The changes add up, since each case works on the data the one before left. A name of equal
  // length, Podium to Zaal 2, catches a comparison by size alone. Putting the earlier store back
  // must drop the kept text of the edited song, and the last case then changes the selection
  // around that restored store.
  const Case cases[] = {
      {"the current song", [&] { data.current = testing_support::song_id(1); }},
      {"the position", [&] { data.current_index = 4; }},
      {"no current song", [&] { data.current.reset(); }},
      {"the device's name", [&] { data.identity.name = "Podium"; }},
      {"a name of the same length", [&] { data.identity.name = "Zaal 2"; }},
      {"the title link", [&] { data.local_title_link = false; }},
      {"a longer actor", [&] { data.actor += "0"; }},
      {"the actor as it was", [&] { data.actor.pop_back(); }},
      {"a song edited",
       [&] {
         const Song record = testing_support::song(1, "Anders");
         const std::string key = std::string(kSongPrefix) + record.id;
         ASSERT_TRUE(data.store.edit(key, data.actor, record.to_json(), data.store.heads(key)));
       }},
      {"the store as it was", [&] { data.store = earlier; }},
      {"the selection after that", [&] { data.current = testing_support::song_id(2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(kept.write(data), data.to_text());
    EXPECT_EQ(kept.write(data), data.to_text());  // Twice alike.
  }
}

// The texts of the items of `text`, the text of `store`: "<key>":{...}, in order.
std::vector<std::string> item_texts(const sync::Store& store, const std::string& text) {
  std::vector<std::size_t> starts;
  for (const auto& [key, item] : store.revisions()) {
    // Relies on revisions() running in the order in which the text lists its items. The colon and
    // brace keep a mere mention of the key inside a value from matching. A key that is not found
    // gives npos, on which the substr below throws.
    starts.push_back(text.find("\"" + key + "\":{"));
  }
  std::vector<std::string> items;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // An item ends before the comma in front of the next one, or before the two braces that close
    // the store. With starts at 50 and 90 the comma is at 89, and the first item is 39 characters
    // long.
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size() - 2;
    items.push_back(text.substr(starts[i], end - starts[i]));
  }
  return items;
}

// `opening`, the items joined by commas, and the store's end.
std::string store_text(const std::string& opening, const std::vector<std::string>& items) {
  // The reverse of item_texts when given the same opening. Without items it yields a store with no
  // revisions.
  std::string text = opening;
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 ? "" : ",") + items[i];
  }
  return text + "}}";
}

// The items of another device's store text that this library does not write byte for byte:
// only those are read, and merging them gives what merging the whole store gives.
TEST_F(LibraryTextTest, OnlyTheItemsThatDifferFromTheKeptTextsAreLeftToRead) {
  const std::string own = controller().data().store.to_text();
  // The 13 is the length of the searched text, so the opening ends just after the brace that
  // begins the items.
  const std::string opening = own.substr(0, own.find("\"revisions\":{") + 13);
  const auto unheld = [&](std::string_view received) {
    return controller().unheld_store_items(received);
  };
  EXPECT_EQ(unheld(own), opening + "}}");

  // Another device changed kBeta and added a song whose title holds escapes and brackets.
  const sync::Store other = other_device("Beta \"{[}]\\ \u00e9 \\\" nog eens", 7);
  // The title above goes to kBeta; the added song is called Van elders 7. If the quotes or
  // brackets in that title were taken for the text's own, the item would seem to end too early.
  const std::string received = other.to_text();
  std::vector<std::string> differing;
  const std::string added = song_key(testing_support::song(7, "").id);
  std::size_t at = 0;
  // The counter runs along with the map, whose order is that of item_texts, so it picks out the
  // text of the same item.
  for (const auto& [key, item] : other.revisions()) {
    if (key == song_key(kBeta) || key == added) {
      differing.push_back(item_texts(other, received)[at]);
    }
    ++at;
  }
  ASSERT_EQ(differing.size(), 2u);
  const std::optional<std::string> rest = unheld(received);
  ASSERT_EQ(rest, store_text(opening, differing));

  // Merged, the few items give the library the whole store gives.
  sync::Store whole = controller().data().store;
  // Merged into a copy taken before the import, this gives the expected result without going
  // through the controller.
  ASSERT_TRUE(whole.merge(other).has_value());
  const Result<bj::value> json = morvel_base::json::parse(*rest, rest->size());
  ASSERT_TRUE(json.has_value()) << json.error();
  Result<sync::Store> partial = sync::Store::from_json(*json);
  ASSERT_TRUE(partial.has_value()) << partial.error();
  const Result<CheckedTransfer> checked = CheckedTransfer::check(std::move(partial).value());
  ASSERT_TRUE(checked.has_value()) << checked.error();
  ASSERT_TRUE(controller().import_store(*checked).has_value());
  EXPECT_EQ(controller().data().store.to_text(), whole.to_text());
  EXPECT_EQ(controller().store_text(), whole.to_text());
  EXPECT_EQ(file_text(), controller().data().to_text());
  EXPECT_EQ(unheld(received), opening + "}}");
}

// A text not laid out as this library writes its store is to be read whole, so that reading
// only some of its items can never pass what a whole reading would refuse.
TEST_F(LibraryTextTest, ATextLaidOutOtherwiseIsToBeReadWhole) {
  const sync::Store other = other_device("Anders", 8);
  const std::string own = other.to_text();
  const std::string opening = own.substr(0, own.find("\"revisions\":{") + 13);
  const std::vector<std::string> items = item_texts(other, own);
  ASSERT_GE(items.size(), 3u);
  // Taking the text apart and joining it gives the same bytes, so in the cases built from the
  // items only the change itself can make the text one to be read whole.
  ASSERT_EQ(store_text(opening, items), own);
  const auto with_items = [&](const std::function<void(std::vector<std::string>&)>& change) {
    std::vector<std::string> changed = items;
    change(changed);
    return store_text(opening, changed);
  };
  std::string other_library = own;
  // Flips the lowest bit of the first character of the library's id, 11 being the length of the
  // searched text. The id keeps its length but differs: a 0 would become a 1.
  other_library[own.find("\"library\":\"") + 11] ^= 1;
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"another library", other_library},
      {"a space between items", with_items([](auto& list) { list[1] = " " + list[1]; })},
      {"a space inside a kept item",
       with_items([](auto& list) { list[0].insert(list[0].find("\":") + 2, " "); })},
      {"a space at the end", own + " "},
      {"something past the end", own + "{}"},
      {"cut short", own.substr(0, own.size() - 1)},
      {"cut inside an item", own.substr(0, own.find(items[1]) + 20)},
      {"a kept item given twice",
       with_items([](auto& list) { list.insert(list.begin() + 1, list[0]); })},
      {"an item given twice, the second one changed", with_items([](auto& list) {
         list.insert(list.begin() + 1, list[0]);
         // The space makes the copy differ from the kept text while its key stays the same.
         // Comparing with kept texts alone would let the pair pass as one kept item and one new
         // one.
         list[1].insert(list[1].find("\"value\":") + 8, " ");
       })},
      {"items out of order", with_items([](auto& list) { std::swap(list[0], list[1]); })},
      {"an escape in a key, naming the same character", with_items([](auto& list) {
         char escape[8];
         std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(list[1][1]));
         list[1].replace(1, 1, escape);
       })},
      {"an item that is no object",
       with_items([](auto& list) { list[1] = list[1].substr(0, list[1].find(':')) + ":[]"; })},
      {"an empty key first", with_items([](auto& list) { list.insert(list.begin(), "\"\":{}"); })},
  };
  for (const auto& [what, text] : cases) {
    // An empty optional means that the whole text has to be read, unlike a store text without
    // items, which means that nothing in it is new.
    EXPECT_EQ(controller().unheld_store_items(text), std::nullopt) << what;
  }
}

}  // namespace
}  // namespace morvel_show_core
