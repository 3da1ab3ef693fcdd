#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/src/scopes.h"
#include "core/src/sync.h"
#include "core/tests/controller_test_access.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kActorA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kActorB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kSongId = "6f1c2a4e-0b7d-4c55-9a63-1234567890ab";
constexpr std::string_view kProfileId = "a3bb189e-8bf9-4888-9912-ace4e6543002";
constexpr std::string_view kBadPackage = "Synchronisatiepakket ongeldig";
constexpr std::size_t kSixMiB = 6 * 1024 * 1024;

std::string song_key() { return "song:" + std::string(kSongId); }

bj::value song_json(std::string_view title) {
  Song song;
  song.id = std::string(kSongId);
  song.title = std::string(title);
  return song.to_json();
}

// The JSON form of a store of `library` holding one song revision stamped `actor`.
bj::value store_with_stamp(std::string_view actor, std::string_view library = kFreshLibraryId) {
  sync::Revision revision{song_key(), std::string(actor), {}, song_json("Van buiten")};
  bj::object item;
  item[revision.hash()] = revision.to_json();
  bj::object revisions;
  revisions[song_key()] = std::move(item);
  return bj::object{{"format", sync::kFormat}, {"library", library}, {"revisions", revisions}};
}

// Two devices of one library, each with its own library file in its own folder.
class Exchange : public testing_support::FolderTest {
 protected:
  Exchange() : FolderTest(42) {}

  void SetUp() override {
    FolderTest::SetUp();
    a_.emplace(device("a", kActorA));
    b_.emplace(device("b", kActorB));
  }

  Controller device(std::string_view name, std::string_view actor) {
    Data data = Controller::fresh_data();
    data.actor = std::string(actor);
    Result<Controller> made =
        Controller::from_data(folder_ / name / "library.json", std::move(data), Persistence::Saved);
    EXPECT_TRUE(made.has_value()) << made.error();
    return std::move(made).value();
  }

  Controller& a() { return *a_; }
  Controller& b() { return *b_; }

  // Edits the song on `device` straight in its store, as its own song editing would.
  static void write_song(Controller& device, std::string_view title) {
    Data& data = ControllerTestAccess::data(device);
    const std::set<std::string> heads = data.store.heads(song_key());
    ASSERT_TRUE(data.store.edit(song_key(), data.actor, song_json(title), heads));
  }

  // B imports A's store; answers B's answer.
  Result<bj::value> b_imports_a() {
    const Result<bj::value> exported = a().api("sync/export", nullptr);
    EXPECT_TRUE(exported.has_value()) << exported.error();
    return b().api("sync/import", bj::object{{"store", *exported}});
  }

  std::optional<std::string> file_of(const Controller& device) const {
    Result<std::string> text = morvel_base::files::read_file(device.path(), 1 << 24);
    return text.has_value() ? std::optional<std::string>(*text) : std::nullopt;
  }

  std::optional<Controller> a_;
  std::optional<Controller> b_;
};

TEST_F(Exchange, ImportAddsTheOtherDevicesRevisionsAndSaves) {
  write_song(a(), "Zoutelande");
  const Result<bj::value> answer = b_imports_a();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("added"), bj::value(1u));
  EXPECT_EQ(answer->at("latest_joined"), bj::value(0u));
  EXPECT_TRUE(answer->at("state").is_object());
  EXPECT_EQ(b().data().store.to_text(), a().data().store.to_text());
  // Saved: B's library opens again with the song.
  const Result<Controller> reopened = Controller::create(b().path());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().store.heads(song_key()), a().data().store.heads(song_key()));
}

TEST_F(Exchange, ImportOfTheOwnStoreAddsNothingAndStillSaves) {
  write_song(a(), "Zoutelande");
  ASSERT_FALSE(file_of(a()).has_value());
  const Result<bj::value> exported = a().api("sync/export", bj::value("any body"));
  ASSERT_TRUE(exported.has_value()) << exported.error();
  const Result<bj::value> answer = a().api("sync/import", bj::object{{"store", *exported}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("added"), bj::value(0u));
  EXPECT_EQ(answer->at("latest_joined"), bj::value(0u));
  EXPECT_EQ(file_of(a()), a().data().to_text());
}

TEST_F(Exchange, EditsOnBothDevicesJoinToTheLatest) {
  write_song(a(), "Basis");
  ASSERT_TRUE(b_imports_a().has_value());
  write_song(b(), "Van B");
  clock_.advance(std::chrono::seconds(1));
  write_song(a(), "Van A, later");

  const Result<bj::value> answer = b_imports_a();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("added"), bj::value(1u));
  EXPECT_EQ(answer->at("latest_joined"), bj::value(1u));
  const std::vector<const sync::Revision*> heads = b().data().store.values(song_key());
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(*heads[0]->value, song_json("Van A, later"));
  EXPECT_TRUE(heads[0]->actor.starts_with(sync::kLatestMergePrefix));
}

TEST_F(Exchange, PersonalViewItemsNeverLeaveTheDevice) {
  write_song(a(), "Zoutelande");
  scopes::Definition profile{std::string(kProfileId), "Alleen van mij"};
  const std::string key = std::string(scopes::kUserPrefix) + std::string(kProfileId);
  ASSERT_TRUE(
      ControllerTestAccess::data(a()).scopes.store.edit(key, kActorA, profile.to_json(), {}));

  const Result<bj::value> text = a().api("sync/export_text", nullptr);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->as_string().find(scopes::kUserPrefix), std::string::npos);
  EXPECT_EQ(text->as_string().find("Alleen van mij"), std::string::npos);
  const Result<bj::value> answer = b().api("sync/import_text", bj::object{{"text", *text}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(b().data().scopes.store.revisions().empty());
  EXPECT_FALSE(b().data().store.revisions().contains(key));
}

TEST_F(Exchange, ExportTextIsTheStoresCanonicalText) {
  write_song(a(), "Zoutelande");
  const Result<bj::value> text = a().api("sync/export_text", bj::object{});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->as_string(), a().data().store.to_text());
  const Result<bj::value> value = a().api("sync/export", bj::object{});
  ASSERT_TRUE(value.has_value()) << value.error();
  const Result<sync::Store> read = sync::Store::from_json(*value);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->to_text(), a().data().store.to_text());
}

TEST_F(Exchange, ImportRefusesAndLeavesTheLibraryAsItWas) {
  write_song(b(), "Eigen");
  ASSERT_TRUE(b().save());
  const std::string before = b().data().to_text();
  bj::value other_song = store_with_stamp(std::string(kActorA) + ":w1-0");
  bj::value altered = store_with_stamp(std::string(kActorA) + ":w1-0");
  {
    // B's own revision id, but with other content: the history no longer adds up.
    const sync::Revision& own = b().data().store.revisions().begin()->second.begin()->second;
    bj::value changed = own.to_json();
    changed.as_object()["value"] = song_json("Vervalst");
    bj::object item;
    item[b().data().store.revisions().begin()->second.begin()->first] = changed;
    altered.as_object()["revisions"] = bj::object{{song_key(), item}};
  }
  struct Case {
    std::string_view name;
    bj::value body;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"store missing", bj::object{}, kBadPackage},
      {"body no object", bj::value(1), kBadPackage},
      {"store no store", bj::object{{"store", bj::array{1, 2}}}, kBadPackage},
      {"other library",
       bj::object{{"store", store_with_stamp(std::string(kActorA) + ":w1-0", "ander")}},
       "Bibliotheken horen niet bij elkaar"},
      {"altered revision", bj::object{{"store", altered}},
       "Onvolledige of gewijzigde revisiehistorie"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = b().api("sync/import", c.body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(b().data().to_text(), before);
    EXPECT_EQ(file_of(b()), before);
  }
  // The same store with the proper content is accepted.
  ASSERT_TRUE(b().api("sync/import", bj::object{{"store", other_song}}).has_value());
}

TEST_F(Exchange, ImportRefusesEditClocksNoHonestDeviceWrites) {
  const std::string actor(kActorA);
  struct Case {
    std::string_view name;
    std::string stamp;
    bool accepted;
  };
  const Case cases[] = {
      {"largest honest counter", actor + ":w1700000000000-9223372036854775807", true},
      {"counter 2^63", actor + ":w1700000000000-9223372036854775808", false},
      {"counter full", actor + ":w1700000000000-18446744073709551615", false},
      {"last millisecond of the year 9999", actor + ":w253402300799999-0", true},
      {"year 10000", actor + ":w253402300800000-0", false},
      {"largest time", actor + ":w18446744073709551615-0", false},
      {"stamp without clock", actor, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller device = this->device(c.name, kActorB);
    const bj::value store = store_with_stamp(c.stamp);
    const Result<bj::value> answer = device.api("sync/import", bj::object{{"store", store}});
    const Result<bj::value> text_answer =
        device.api("sync/import_text", bj::object{{"text", morvel_base::json::record_text(store)}});
    ASSERT_EQ(answer.has_value(), c.accepted);
    ASSERT_EQ(text_answer.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(answer.error(), kBadPackage);
      EXPECT_EQ(text_answer.error(), kBadPackage);
      EXPECT_TRUE(device.data().store.revisions().empty());
    }
    // Whatever came in, this device can still edit the song.
    Data& data = ControllerTestAccess::data(device);
    const Result<std::string> edited =
        data.store.edit(song_key(), data.actor, song_json("Daarna"), data.store.heads(song_key()));
    EXPECT_TRUE(edited.has_value()) << edited.error();
  }
}

TEST_F(Exchange, ImportTextChecksItsTextBeforeParsing) {
  write_song(a(), "Zoutelande");
  const std::string store = a().data().store.to_text();
  const auto import = [&](std::string text) {
    return b().api("sync/import_text", bj::object{{"text", std::move(text)}});
  };
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string_view> sentence;  // None: accepted.
  };
  const Case cases[] = {
      {"exactly 6 MiB", store + std::string(kSixMiB - store.size(), ' '), std::nullopt},
      {"one byte more", store + std::string(kSixMiB + 1 - store.size(), ' '),
       "Synchronisatiepakket is te groot"},
      {"one byte more, no JSON at all", std::string(kSixMiB + 1, '{'),
       "Synchronisatiepakket is te groot"},
      {"byte order mark", "\xEF\xBB\xBF" + store, std::nullopt},
      {"trailing white space", store + " \n\t", std::nullopt},
      {"trailing text", store + " x", kBadPackage},
      {"a second document", store + store, kBadPackage},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + store, kBadPackage},
      {"no store", R"({"format":"morvel-sync-1"})", kBadPackage},
      {"empty", "", kBadPackage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bj::value> answer = import(c.text);
    if (c.sentence.has_value()) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), *c.sentence);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(b().data().store.to_text(), a().data().store.to_text());
    }
  }
  for (const bj::value& body : {bj::value(nullptr), bj::value(bj::object{{"text", 5}}),
                                bj::value(bj::object{{"store", store}})}) {
    const Result<bj::value> answer = b().api("sync/import_text", body);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Synchronisatietekst ontbreekt");
  }
}

TEST_F(Exchange, ImportWhoseSaveFailsRestoresTheLibrary) {
  // Both a merge and a join to take back: the song was edited on both devices.
  write_song(a(), "Basis");
  ASSERT_TRUE(b_imports_a().has_value());
  write_song(b(), "Van B");
  clock_.advance(std::chrono::seconds(1));
  write_song(a(), "Van A, later");
  write_song(a(), "Nieuw bij A");  // The same item again, and nothing of B's.
  const std::string before = b().data().to_text();
  const std::string digest = b().revision_digest();
  // B's folder becomes a file: no save can succeed.
  fs::remove_all(b().path().parent_path());
  ASSERT_TRUE(morvel_base::files::write_atomically(b().path().parent_path(), "x",
                                                   morvel_base::files::Privacy::Private));
  const Result<bj::value> answer = b_imports_a();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(b().data().to_text(), before);
  EXPECT_EQ(b().revision_digest(), digest);
  EXPECT_TRUE(b().data().store.validate().has_value());

  // Once the folder is back the same import goes through as if nothing had happened.
  fs::remove(b().path().parent_path());
  const Result<bj::value> again = b_imports_a();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->at("added"), bj::value(2u));
  EXPECT_EQ(again->at("latest_joined"), bj::value(1u));
  EXPECT_EQ(file_of(b()), b().data().to_text());
}

}  // namespace
}  // namespace morvel_show_core
