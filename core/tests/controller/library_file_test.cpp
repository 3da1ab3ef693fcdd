/*
 * Exercises how a library file is opened, judged and written back, driving Controller with real
 * files in a test folder. A test puts text at path_ with write(), opens it with
 * Controller::create, then compares the error or the loaded Data with what it expects and the
 * bytes on disk with what it wrote. Others build a Data in memory, pass it to
 * Controller::from_data and call save(). Opening normally leaves the bytes alone; joining two
 * heads is the case where create itself writes. Error sentences and JSON text are compared
 * exactly, so a changed word or key order fails here.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/uuid.h"
#include "core/src/controller.h"
#include "core/src/records.h"
#include "core/tests/controller_test_access.h"
#include "core/tests/library_fixture.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kDamaged = "Bibliotheek beschadigd; origineel bewaard";
// A hyphenated lower-case UUID. LoadChecksInOrder derives its spelling variants from the same
// value and also uses it as the shared request id of its duplicate rehearsals.
constexpr std::string_view kActor = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The library file lies in a folder "data" that does not exist until something writes it.
class LibraryFile : public testing_support::FolderTest {
 protected:
  LibraryFile() : FolderTest(42) {}

  void SetUp() override {
    // The base set-up goes first because path_ is built from the base's folder_.
    FolderTest::SetUp();
    path_ = folder_ / "data" / "library.json";
  }

  void write(std::string_view text) {
    // An ofstream does not create folders, so the parent has to exist first. The stream is a
    // temporary that closes at the end of its statement, so the text is in the file before the
    // next call opens it.
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  // The result is dereferenced without a check, so path_ must hold a readable file when a test
  // calls this.
  std::string read() const { return *morvel_base::files::read_file(path_, 1 << 24); }

  // A small valid library text with one song, written by `actor`.
  static std::string library_text(std::string_view actor = kActor) {
    Data data = Controller::fresh_data();
    // The parameter changes just the root "actor". The song's revision is written by "dev"
    // whatever is passed, and two calls must give the same text, because
    // UnknownTopLevelKeyIsGoneAfterTheNextSave compares a saved file with a second call.
    data.actor = std::string(actor);
    (void)data.store.edit("song:" + std::string(kSongId), "dev", song_json(), {});
    return data.to_text();
  }
  static bj::value song_json() {
    Song song;
    song.id = std::string(kSongId);
    song.title = "Zoutelande";
    return song.to_json();
  }
  // `text` with the first `from` in it, or with `last` the last one, replaced by `to`.
  static std::string replaced(std::string text, std::string_view from, std::string_view to,
                              bool last = false) {
    const std::size_t at = last ? text.rfind(from) : text.find(from);
    // An EXPECT and not an ASSERT, since ASSERT macros need a function that returns void. If
    // `from` is absent the test is marked failed and the text comes back unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
      text.replace(at, from.size(), to);
    }
    return text;
  }
  static constexpr std::string_view kSongId = "6f1c2a4e-0b7d-4c55-9a63-1234567890ab";
};

TEST_F(LibraryFile, MissingFileGivesAFreshLibraryAndWritesNothing) {
  const Result<Controller> controller = Controller::create(path_);
  ASSERT_TRUE(controller.has_value()) << controller.error();
  // Opening must not even create the folder; that is left to save() further down.
  EXPECT_FALSE(fs::exists(path_.parent_path()));
  EXPECT_TRUE(morvel_base::uuid::is_uuid(controller->data().actor));
  EXPECT_EQ(controller->data().store.library(), kFreshLibraryId);
  EXPECT_EQ(controller->data().store.revision_count(), 0u);
  EXPECT_NE(ControllerTestAccess::runtime(*controller).position_session,
            ControllerTestAccess::runtime(*controller).recorder_session);

  ASSERT_TRUE(controller->save().has_value());
  // The word `struct` is required, because `stat` also names the function called below.
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(::stat(path_.c_str(), &file), 0);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &folder), 0);
  // The mask 0777 drops the file-type bits from st_mode and leaves the permissions. The owner
  // alone may read and write the file, and the folder that save() created is closed to group and
  // others as well.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The saved file opens again to the same record.
  const Result<Controller> reopened = Controller::create(path_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->data().to_text(), controller->data().to_text());
}

// A save killed half-way leaves its temporary file beside the library; opening the library
// clears it, even when the library itself is damaged and kept as it is.
TEST_F(LibraryFile, OpeningClearsTheTemporaryFilesOfKilledSaves) {
  // The braces make a list of two std::string values that lives as long as the loop, so each
  // string_view stays valid. The second text, a lone brace, is the damaged library.
  for (const std::string_view text : {library_text(), std::string("{")}) {
    SCOPED_TRACE(text);
    write(text);
    const fs::path leftover = path_.parent_path() / ".library.json.9f3a0c1b2d4e5f60";
    // The first 40 characters stand for a write that was cut off. The result of create is ignored
    // below, because just the leftover and the library's bytes matter, and those must come out the
    // same for both texts.
    std::ofstream(leftover, std::ios::binary) << library_text().substr(0, 40);
    (void)Controller::create(path_);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(read(), text);
  }
}

TEST_F(LibraryFile, ExactTextOfAFreshLibraryAfterItsFirstChange) {
  Data data = Controller::fresh_data();
  // A fixed actor in place of the one from fresh_data() makes the whole text predictable, which
  // the literal below depends on.
  data.actor = std::string(kActor);
  ASSERT_TRUE(data.store.edit("song:" + std::string(kSongId), data.actor, song_json(), {}));
  // from_data takes the record without reading a file, so the bytes compared below come from
  // save() alone. A new field in a song or in the trigger settings, or a changed default, shows up
  // as a difference in the literal.
  const Result<Controller> controller =
      Controller::from_data(path_, std::move(data), Persistence::Saved);
  ASSERT_TRUE(controller.has_value()) << controller.error();
  ASSERT_TRUE(controller->save().has_value());
  // Root keys in declaration order; "cue_binding", "local_title_link" and "online_agenda"
  // left out when empty, the other empty optionals null; store values in key order.
  EXPECT_EQ(read(),
            R"({"identity":{"name":"","platform":"","model":""},)"
            R"("scopes":{"context":{"user":null,"project":null},"store":{"format":"morvel-sync-1",)"
            R"("library":"morvel-local-scopes-1","revisions":{}}},)"
            R"("actor":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("store":{"format":"morvel-sync-1","library":"bandje","revisions":{)"
            R"("song:6f1c2a4e-0b7d-4c55-9a63-1234567890ab":{)"
            R"("91a3b4dba5a5197e546b85122ad33a44a538f3b7292aeb84d5b691c26dbc814b":{)"
            R"("id":"song:6f1c2a4e-0b7d-4c55-9a63-1234567890ab",)"
            R"("actor":"0f8fad5b-d9cb-469f-a165-70867728950e:w1700000000000-0","parents":[],)"
            R"("value":{"active":true,"artist":"","auto_scroll_duration_seconds":null,)"
            R"("auto_scroll_pre_roll_seconds":0,"bpm":null,"chords":"","duration_seconds":null,)"
            R"("id":"6f1c2a4e-0b7d-4c55-9a63-1234567890ab","key":"","lyrics":"","notes":"",)"
            R"("presets":[],"source_fields":{},"source_id":null,"time_signature":"",)"
            R"("title":"Zoutelande"}}}}},)"
            R"("current":null,"active_set":null,"rehearsals":[],"current_index":null,)"
            R"("trigger_settings":{"all_presets":false,"external_sampler":true,)"
            R"("between_presets_ms":0,"component_order":[1,4,6,2,3,5],"after_component_ms":0,)"
            R"("serial_queue":false,"wrap":false,"song_select":false,"selection_action":false},)"
            R"("device_controls":{"source_device":"","button_style":null,"bindings":[]},)"
            R"("profile_provenance":null,"agenda_feed_url":null,"agenda_refreshed_at":null})");
}

TEST_F(LibraryFile, UnknownTopLevelKeyIsGoneAfterTheNextSave) {
  std::string text = library_text();
  // Position 1 is just after the opening brace, so the unknown key becomes the first member and
  // the rest of the text is untouched.
  text.insert(1, R"("later_feature":{"x":[1,2]},)");
  write(text);
  const Result<Controller> controller = Controller::create(path_);
  ASSERT_TRUE(controller.has_value()) << controller.error();
  EXPECT_EQ(read(), text);  // Opening writes nothing.
  ASSERT_TRUE(controller->save().has_value());
  EXPECT_EQ(read().find("later_feature"), std::string::npos);
  // Dropping the unknown key is the sole change: every other byte equals the text as it was before
  // the insert.
  EXPECT_EQ(read(), library_text());
}

TEST_F(LibraryFile, SizeLimitIsExactlyEightMebibytes) {
  std::string text = library_text();
  // Pads the text to exactly kMaxLibraryFile bytes, the largest size that opens. One more space
  // below crosses the limit, and that is answered with its own sentence instead of kDamaged.
  text.append(kMaxLibraryFile - text.size(), ' ');  // White space after the object is allowed.
  write(text);
  EXPECT_TRUE(Controller::create(path_).has_value());
  write(text + " ");
  const Result<Controller> over = Controller::create(path_);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Bibliotheek is te groot");
}

TEST_F(LibraryFile, DamagedFilesAreRefusedAndKeptAsTheyAre) {
  const std::string good = library_text();
  struct Case {
    std::string name;
    std::string text;
  };
  // Each case starts from the good text and alters one spot, so a refusal can be traced to that
  // alteration.
  const auto with = [&](std::string_view from, std::string_view to) {
    return replaced(good, from, to);
  };
  // In "scopes null" the old object moves under the key "x", which keeps the braces balanced; an
  // unknown root key is harmless, so the null is what refuses. The index 1.0 is whole in value but
  // written as a fraction, and is refused too. An "x" after the object is damage, unlike the white
  // space in the size test. The 100,000 open brackets must come back as an error and not exhaust
  // the stack.
  const Case cases[] = {
      {"duplicate top-level key", with(R"("current":null)", R"("current":null,"current":null)")},
      {"duplicate key inside a value",
       with(R"("title":"Zoutelande")", R"("title":"Zoutelande","title":"x")")},
      {"missing actor", with(R"("actor":")" + std::string(kActor) + R"(",)", "")},
      {"missing store", with(R"("store":)", R"("old_store":)")},
      {"scopes null", with(R"("scopes":{)", R"("scopes":null,"x":{)")},
      {"extra key inside identity", with(R"("model":"")", R"("model":"","colour":"")")},
      {"negative current_index", with(R"("current_index":null)", R"("current_index":-1)")},
      {"fractional current_index", with(R"("current_index":null)", R"("current_index":1.0)")},
      {"wrong type", with(R"("current":null)", R"("current":7)")},
      {"trailing text", good + "x"},
      {"not an object", "[" + good + "]"},
      {"deeply nested", std::string(100'000, '[')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    const Result<Controller> controller = Controller::create(path_);
    ASSERT_FALSE(controller.has_value());
    EXPECT_EQ(controller.error(), kDamaged);
    // The file is the user's one copy, so a refused opening must leave it byte for byte.
    EXPECT_EQ(read(), c.text);
  }
}

// A key given twice refuses the text with the reader's sentence wherever it stands: outside
// the store, in the store's own fields, in a revision, deep in a value, in the local scopes'
// store. Most of these trees would read well otherwise, each keeping the last of the two.
TEST_F(LibraryFile, AKeyGivenTwiceAnywhereRefusesTheTextWithItsName) {
  const std::string good = library_text();
  const auto with = [&](std::string_view from, std::string_view to) {
    return replaced(good, from, to, true);
  };
  struct Case {
    std::string text;
    std::string_view key;
  };
  const Case cases[] = {
      {with(R"("current":null)", R"("current":null,"current":null)"), "current"},
      {with(R"("model":"")", R"("model":"","model":"")"), "model"},
      {with(R"("library":"bandje")", R"("library":"bandje","library":"bandje")"), "library"},
      {with(R"("parents":[])", R"("parents":[],"parents":[])"), "parents"},
      {with(R"("bpm":null)", R"("bpm":null,"bpm":null)"), "bpm"},
      {with(R"("source_fields":{})", R"("source_fields":{"a":1,"a":1})"), "a"},
      {with(R"("user":null)", R"("user":null,"user":null)"), "user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Reads through Data::from_text, whose error names the repeated key. Controller::create
    // answers the same kind of text with the general kDamaged sentence, as the test above shows.
    const Result<Data> read = Data::from_text(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "De JSON-sleutel \"" + std::string(c.key) + "\" komt twee keer voor.");
  }
  // The unaltered text reads and prints back identically, so the refusals above come from the
  // repeated keys and not from the base text.
  const Result<Data> read = Data::from_text(good);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->to_text(), good);
}

TEST_F(LibraryFile, OptionalKeysMayBeMissingOrNull) {
  const std::string good = library_text();
  std::string without_identity = good;
  // Erases from just after the opening brace up to "scopes". With an empty identity, find gives
  // 49, so 48 characters go and the text begins with {"scopes".
  without_identity.erase(1, without_identity.find(R"("scopes")") - 1);
  std::string null_current = good;  // Already null; a missing "current" reads the same.
  std::string missing_current = good;
  // 15 is the length of "current":null, with its quotes and comma, so the neighbouring members
  // still join correctly.
  missing_current.erase(missing_current.find(R"("current":null,)"), 15);
  for (const std::string& text : {without_identity, null_current, missing_current}) {
    write(text);
    const Result<Controller> controller = Controller::create(path_);
    ASSERT_TRUE(controller.has_value()) << controller.error() << "\n" << text;
    EXPECT_FALSE(controller->data().current.has_value());
    EXPECT_EQ(controller->data().identity.name, "");
  }
}

TEST_F(LibraryFile, UnreadableFileFailsTheStartInsteadOfStartingFresh) {
  fs::create_directories(path_);  // library.json is a folder: it exists but cannot be read.
  const Result<Controller> controller = Controller::create(path_);
  ASSERT_FALSE(controller.has_value());
  // A missing file starts a fresh library, but one that exists and cannot be read is an error. The
  // system's own message is passed on here, not kDamaged; 21 is EISDIR.
  EXPECT_EQ(controller.error(), "Is a directory (os error 21)");
}

TEST_F(LibraryFile, TwoHeadsAreJoinedOnLoadAndSavedBeforeCreateReturns) {
  Data data = Controller::fresh_data();
  data.actor = std::string(kActor);
  const std::string key = "song:" + std::string(kSongId);
  // edit returns the id of the new revision, which both later edits name as their parent.
  const std::string base = *data.store.edit(key, "a", song_json(), {});
  // The copy already holds the base revision. Editing each store separately from that base gives
  // two revisions that do not know each other, hence two heads after the merge.
  sync::Store other = data.store;
  bj::value renamed = song_json();
  renamed.at("title") = "Zoutelande (live)";
  bj::value exclaimed = song_json();
  exclaimed.at("title") = "Zoutelande!";
  ASSERT_TRUE(data.store.edit(key, "a", exclaimed, {base}));
  // Makes the second edit later than the first; its title is the one expected after the join.
  clock_.advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(other.edit(key, "b", renamed, {base}));
  // The base is in both stores, so the merge adds just one revision.
  ASSERT_EQ(*data.store.merge(other), 1u);
  ASSERT_EQ(data.store.heads(key).size(), 2u);
  write(data.to_text());

  const Result<Controller> controller = Controller::create(path_);
  ASSERT_TRUE(controller.has_value()) << controller.error();
  ASSERT_EQ(controller->data().store.heads(key).size(), 1u);
  // The test never calls save(), so equal text here means create wrote the joined record itself.
  EXPECT_EQ(read(), controller->data().to_text());
  const Song song = *current_record<Song>(controller->data().store, key);
  EXPECT_EQ(song.title, "Zoutelande (live)");
}

TEST_F(LibraryFile, FailedSaveLeavesTheFileAsItWas) {
  write(library_text());
  Result<Controller> controller = Controller::create(path_);
  ASSERT_TRUE(controller.has_value());
  // A non-empty folder in the library file's place: the rename cannot replace it.
  fs::remove(path_);
  // rename() cannot put a file over a directory, so save() fails at its last step, after its
  // temporary file has been written.
  fs::create_directories(path_ / "inside");
  const Result<void> saved = controller->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().find("(os error "), std::string::npos) << saved.error();
  EXPECT_TRUE(fs::is_directory(path_ / "inside"));
  // The folder holds a single entry, the blocking library.json, so the failed save removed its
  // temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), {}), 1);

  // A bare file name has an empty parent path. from_data accepts it, and the missing folder is
  // reported when save() is called.
  const Result<Controller> rootless =
      Controller::from_data("library.json", Controller::fresh_data(), Persistence::Saved);
  ASSERT_TRUE(rootless.has_value());
  EXPECT_EQ(rootless->save().error(), "Opslagmap ontbreekt");
}

TEST_F(LibraryFile, PrivateControllerNeverTouchesTheDisk) {
  const Result<Controller> controller =
      Controller::from_data(path_, Controller::fresh_data(), Persistence::Private);
  ASSERT_TRUE(controller.has_value());
  // With Persistence::Private, save() reports success and writes nothing, not even the folder. The
  // text can be had from private_snapshot_text() instead.
  EXPECT_TRUE(controller->save().has_value());
  EXPECT_FALSE(fs::exists(path_.parent_path()));
  EXPECT_EQ(*controller->private_snapshot_text(), controller->data().to_text());
}

TEST_F(LibraryFile, LoadChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(Data&)> change;
    std::string sentence;  // Empty: opens.
  };
  const auto rehearsals = [](std::size_t count, bool same_id) {
    std::vector<simulation::Rehearsal> list;
    for (std::size_t i = 0; i < count; ++i) {
      simulation::Rehearsal rehearsal;
      // With same_id every rehearsal gets one shared request id, which triggers the duplicate
      // check; otherwise each has a new UUID, so just the count can refuse the list.
      rehearsal.request_id = same_id ? std::string(kActor) : morvel_base::uuid::new_v4();
      rehearsal.song_id = std::string(kSongId);
      rehearsal.title = "Zoutelande";
      list.push_back(rehearsal);
    }
    return list;
  };
  // Limits come in pairs, the last value that opens and the first that does not: 160 and 161
  // characters, 32 and 33 rehearsals.
  const Case cases[] = {
      {"actor in upper case without hyphens",
       [](Data& d) { d.actor = "0F8FAD5BD9CB469FA16570867728950E"; }, ""},
      {"actor in braces", [](Data& d) { d.actor = "{" + std::string(kActor) + "}"; },
       "Apparaatidentiteit ongeldig"},
      {"actor not a UUID", [](Data& d) { d.actor = "device-1"; }, "Apparaatidentiteit ongeldig"},
      {"provenance of 160 characters",
       [](Data& d) { d.profile_provenance = std::string(160, 'p'); }, ""},
      {"provenance of 161 characters",
       [](Data& d) { d.profile_provenance = std::string(161, 'p'); }, "Profielherkomst ongeldig"},
      {"empty provenance", [](Data& d) { d.profile_provenance = ""; }, "Profielherkomst ongeldig"},
      {"refreshed at a date only", [](Data& d) { d.agenda_refreshed_at = "2024-05-01"; },
       "Agendaversie ongeldig"},
      {"refreshed at a date-time with offset",
       [](Data& d) { d.agenda_refreshed_at = "2024-05-01T20:00:00+02:00"; }, ""},
      {"32 rehearsals", [&](Data& d) { d.rehearsals = rehearsals(32, false); }, ""},
      {"33 rehearsals", [&](Data& d) { d.rehearsals = rehearsals(33, false); },
       "MIDI-proefhistorie is te groot"},
      {"two rehearsals with one request id", [&](Data& d) { d.rehearsals = rehearsals(2, true); },
       "Dubbele MIDI-proefidentiteit"},
      {"unknown library item",
       [](Data& d) { (void)d.store.edit("scope_user:x", "a", bj::value(1), {}); },
       "Onbekend bibliotheekitem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own fresh record, so nothing carries over from the case before.
    Data data = Controller::fresh_data();
    c.change(data);
    const std::string text = data.to_text();
    write(text);
    const Result<Controller> controller = Controller::create(path_);
    if (c.sentence.empty()) {
      ASSERT_TRUE(controller.has_value()) << controller.error();
      // Accepted values are not normalised: the upper-case actor without hyphens stays in that
      // spelling.
      EXPECT_EQ(controller->data().to_text(), text);  // Kept as written.
    } else {
      ASSERT_FALSE(controller.has_value());
      EXPECT_EQ(controller.error(), c.sentence);
    }
    // Holds for both outcomes: neither a refused nor an accepted opening rewrites the file.
    EXPECT_EQ(read(), text);
  }
}

}  // namespace
}  // namespace morvel_show_core
