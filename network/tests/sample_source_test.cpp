// The band's sample-source choice store on real files in a temporary folder.
#include "network/src/sample_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/damaged_file.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/random.h"
#include "test_support/temp_folder.h"

namespace morvel_network::sample_source {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kInvalid = "Ongeldige samplekeuze van de leider";
constexpr std::string_view kLeaderId = "5b0d7a4e-9c1f-4d2a-8e3b-0f6a7c8d9e10";
constexpr std::string_view kChoiceId = "1c2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5";

// A valid choice whose scope and stamp are the same on each call, so two results differ only in
// revision and route. The same arguments also give the same text, which lets tests compare whole
// files.
Choice choice(std::uint64_t revision = 5, std::string route = "usb") {
  Choice out;
  out.scope = "0123456789abcdef0123456789abcdef";
  out.leader = Leader{1, std::string(kLeaderId), 1'700'000'000'000, 3, std::string(kChoiceId)};
  out.revision = revision;
  out.route = std::move(route);
  out.name = "Toetsen";
  return out;
}

std::string text_of(const Choice& c) { return morvel_base::json::record_text(c.to_json()); }

// The stream is a temporary, closed at the end of the statement, so the text is in the file before
// the next line reads it. An existing file is emptied first.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read(const fs::path& path) {
  return morvel_base::files::read_file(path, 1 << 20).value();
}

// folder comes first because both paths are built from it, and members are initialised in the
// order they are declared.
struct Files {
  morvel_test_support::TempFolder folder{"sample-source"};
  fs::path main = folder.path() / "peer-sample-source.json";
  fs::path previous = folder.path() / "peer-sample-source.previous";
};

TEST(SampleSourceStore, LoadsTheMainFileOrFallsBackToThePreviousOne) {
  Files files;
  {
    // A missing file is no error: the store loads without a choice.
    const Result<Store> none = Store::load(files.main);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->choice().has_value());
  }
  // Exactly 8192 bytes load, padded with white space; one byte more is too large.
  std::string padded = text_of(choice(7));
  // JSON allows white space after the value, so only the size changes. The record must not be
  // longer than kMaxFile, or this subtraction would wrap.
  padded.append(kMaxFile - padded.size(), ' ');
  write(files.main, padded);
  EXPECT_EQ(Store::load(files.main)->choice()->revision, 7u);
  write(files.main, padded + " ");
  EXPECT_EQ(Store::load(files.main).error(), "Samplekeuze niet leesbaar");  // No previous file.
  write(files.previous, text_of(choice(4)));
  EXPECT_EQ(Store::load(files.main)->choice()->revision, 4u);

  struct Case {
    std::string_view name;
    std::string main, previous;
    std::string_view sentence;
  };
  const std::string good = text_of(choice(4));
  // With no previous file the answer is the general sentence; with one that also fails, the
  // sentence tells what is wrong with that one: damaged, too large or invalid. The extra key row
  // swaps the closing brace for ,"x":1}, which stays valid JSON, so only the unknown key can be
  // refused.
  const Case cases[] = {
      {"damaged main, no previous", "{\"version\":", "", "Samplekeuze niet leesbaar"},
      {"damaged main, damaged previous", "{", "[1]", "Samplekeuze beschadigd"},
      {"extra key", good.substr(0, good.size() - 1) + ",\"x\":1}", "", "Samplekeuze niet leesbaar"},
      {"previous too large", "{", std::string(kMaxFile + 1, ' '), "Samplekeuze te groot"},
      {"previous invalid", "{", text_of(choice(0)), kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left; an empty previous in the table means that no such file is
    // written.
    fs::remove(files.previous);
    write(files.main, c.main);
    if (!c.previous.empty()) {
      write(files.previous, c.previous);
    }
    const Result<Store> loaded = Store::load(files.main);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.sentence);
  }
  // Only the previous file: it is read, and not copied back.
  fs::remove(files.main);
  write(files.previous, good);
  EXPECT_EQ(Store::load(files.main)->choice()->revision, 4u);
  EXPECT_FALSE(fs::exists(files.main));
}

TEST(SampleSourceStore, RefusesEveryBrokenRule) {
  // Breaks one field of a choice that is otherwise valid, so a refusal can only come from that
  // field.
  const auto with = [](auto change) {
    Choice c = choice();
    change(c);
    return c;
  };
  struct Case {
    std::string_view name;
    Choice offered;
  };
  // Some rows sit just past a limit: a name of 41 where 40 passes below, and 2^53, the first value
  // where a double can no longer tell a whole number from the next.
  const Case cases[] = {
      {"route in capitals", with([](Choice& c) { c.route = "USB"; })},
      {"empty name", with([](Choice& c) { c.name = ""; })},
      {"name of 41", with([](Choice& c) { c.name = std::string(41, 'a'); })},
      {"name with a tab", with([](Choice& c) { c.name = "Toe\tsen"; })},
      {"scope with a space", with([](Choice& c) { c.scope = "band a"; })},
      {"scope of 101", with([](Choice& c) { c.scope = std::string(101, 'a'); })},
      {"milliseconds 0", with([](Choice& c) { c.leader.milliseconds = 0; })},
      {"revision 0", with([](Choice& c) { c.revision = 0; })},
      {"revision 2^53", with([](Choice& c) { c.revision = 9'007'199'254'740'992; })},
      {"version 2", with([](Choice& c) { c.version = 2; })},
      {"leader no uuid", with([](Choice& c) { c.leader.leader = "toetsen"; })},
  };
  Files files;
  // The store holds no choice yet, so nothing offered can be refused for being older.
  Store store = Store::load(files.main).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.update(c.offered).error(), kInvalid);
  }
  EXPECT_FALSE(fs::exists(files.main));
  // The other UUID forms pass.
  Choice simple = choice();
  simple.leader.leader = "5B0D7A4E9C1F4D2A8E3B0F6A7C8D9E10";
  simple.name = std::string(40, 'a');
  EXPECT_TRUE(simple.validate().has_value());
}

TEST(SampleSourceStore, AdoptsOnlyNewerChoicesAndKeepsThePreviousFile) {
  Files files;
  Store store = Store::load(files.main).value();
  // update answers in two layers: an error when the choice is invalid or cannot be saved,
  // otherwise a bool that says whether it was adopted.
  ASSERT_TRUE(store.update(choice(5)).value());
  EXPECT_EQ(read(files.main), text_of(choice(5)));
  struct stat info {};
  ASSERT_EQ(::stat(files.main.c_str(), &info), 0);
  // The mask drops the file type bits; what is left says that only the owner may read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(files.previous));

  // The same stamp and revision with another route changes nothing, not even the file.
  const auto written = fs::last_write_time(files.main);
  EXPECT_FALSE(store.update(choice(5, "midi")).value());
  EXPECT_FALSE(store.update(choice(4)).value());
  EXPECT_EQ(read(files.main), text_of(choice(5)));
  EXPECT_EQ(fs::last_write_time(files.main), written);
  EXPECT_FALSE(fs::exists(files.previous));

  // Revision + 1: adopted, the old file becomes the previous one; after a second adoption the
  // previous file holds the first adopted choice.
  ASSERT_TRUE(store.update(choice(6, "midi")).value());
  EXPECT_EQ(read(files.previous), text_of(choice(5)));
  EXPECT_EQ(read(files.main), text_of(choice(6, "midi")));
  for (const fs::directory_entry& entry : fs::directory_iterator(files.folder.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();  // No temporary file stays.
  }

  // Each of these carries revision 1 while the store is at 6, so an adoption shows that the stamp
  // is weighed before the revision.
  const auto stamped = [](std::uint64_t ms, std::uint32_t counter, std::string choice_id) {
    Choice c = choice(1);
    c.leader.milliseconds = ms;
    c.leader.counter = counter;
    c.leader.choice = std::move(choice_id);
    return c;
  };
  const std::uint64_t ms = choice().leader.milliseconds;
  // Older by 1 ms, and a counter of 9 against the stored 3 does not make up for it.
  EXPECT_FALSE(store.update(stamped(ms - 1, 9, std::string(kChoiceId))).value());
  // Newer by 1 ms, and a counter of 0 below 3 does not hold it back.
  EXPECT_TRUE(store.update(stamped(ms + 1, 0, std::string(kChoiceId))).value());
  // Same milliseconds and counter: the choice id decides, byte by byte.
  EXPECT_TRUE(store.update(stamped(ms + 1, 0, "fc2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5")).value());
  // The stored id now begins with f, and a sorts before it, though a would have won from the 1
  // that stood there first.
  EXPECT_FALSE(store.update(stamped(ms + 1, 0, "ac2d3e4f-5a6b-4c7d-8e9f-a0b1c2d3e4f5")).value());
  // Another scope is adopted whatever its stamp.
  Choice other = stamped(1, 0, std::string(kChoiceId));
  other.scope = "local:" + std::string(kLeaderId);
  EXPECT_TRUE(store.update(other).value());
  EXPECT_EQ(Store::load(files.main)->choice(), other);
}

TEST(SampleSourceStore, AFailedSaveKeepsTheStoredChoice) {
  Files files;
  Store store = Store::load(files.main).value();
  ASSERT_TRUE(store.update(choice(5)).value());
  // A folder where the stored choice must go to make room: it cannot be kept as the previous.
  fs::create_directory(files.previous);
  // A folder with something in it cannot be cleared by a plain remove or replaced by a rename.
  fs::create_directory(files.previous / "x");
  // The choice itself is valid and newer, so only the save can fail; the store's memory and the
  // main file must then both stay at revision 5.
  EXPECT_EQ(store.update(choice(6)).error(), "Samplekeuze niet opgeslagen");
  EXPECT_EQ(store.choice()->revision, 5u);
  EXPECT_EQ(read(files.main), text_of(choice(5)));
}

// The bytes of the files set aside in `folder` under the damaged name, sorted; each is private.
std::vector<std::string> set_aside_texts(const fs::path& folder) {
  std::vector<std::string> texts;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("peer-sample-source.beschadigd-") && name.ends_with(".json")) {
      EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << name;
      texts.push_back(read(entry.path()));
    }
  }
  // A directory is listed in no set order, so sorting gives the tests a fixed list to compare.
  std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(SampleSourceStore, UnusableFilesAreSetAsideAtTheNextSave) {
  {
    SCOPED_TRACE("both files damaged");
    Files files;
    write(files.main, "{\"version\":");
    write(files.previous, "[");
    const Result<Store> loaded = Store::load(files.main);
    ASSERT_FALSE(loaded.has_value());
    // A failed load gives no store; damaged builds one that keeps the sentence as its problem and
    // can still adopt a choice.
    Store store = Store::damaged(files.main, loaded.error());
    EXPECT_EQ(store.problem(), std::optional<std::string>("Samplekeuze beschadigd"));
    EXPECT_EQ(read(files.main), "{\"version\":");  // Nothing moves before the save.
    ASSERT_TRUE(store.update(choice(5)).value());
    EXPECT_FALSE(store.problem().has_value());
    EXPECT_EQ(read(files.main), text_of(choice(5)));
    EXPECT_FALSE(fs::exists(files.previous));
    // Both old texts survive the save; [ is 0x5B and { is 0x7B, hence this order.
    EXPECT_EQ(set_aside_texts(files.folder.path()),
              (std::vector<std::string>{"[", "{\"version\":"}));
    const Result<Store> again = Store::load(files.main);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->choice(), choice(5));
  }
  {
    SCOPED_TRACE("a damaged main file beside a good previous one");
    Files files;
    write(files.main, "{");
    write(files.previous, text_of(choice(4)));
    // The load succeeds on the previous file alone, so the store starts at revision 4 and 6 counts
    // as newer.
    Store store = Store::load(files.main).value();
    ASSERT_TRUE(store.update(choice(6)).value());
    // The good version stays the previous one; the damaged file never takes its place.
    EXPECT_EQ(read(files.main), text_of(choice(6)));
    EXPECT_EQ(read(files.previous), text_of(choice(4)));
    EXPECT_EQ(set_aside_texts(files.folder.path()), std::vector<std::string>{"{"});
  }
  {
    SCOPED_TRACE("set aside without a save, a damaged main file and no previous one");
    Files files;
    // An empty file is not a missing one: it fails to load.
    write(files.main, "");
    const Result<Store> loaded = Store::load(files.main);
    ASSERT_FALSE(loaded.has_value());
    Store store = Store::damaged(files.main, loaded.error());
    ASSERT_TRUE(store.set_aside_damaged().has_value());
    EXPECT_FALSE(store.problem().has_value());
    EXPECT_FALSE(fs::exists(files.main));
    EXPECT_EQ(set_aside_texts(files.folder.path()), std::vector<std::string>{""});
    ASSERT_TRUE(store.set_aside_damaged().has_value());  // Healthy now: nothing more moves.
    EXPECT_EQ(set_aside_texts(files.folder.path()).size(), 1u);
    EXPECT_TRUE(Store::load(files.main).value().choice() == std::nullopt);
  }
  {
    SCOPED_TRACE("a damaged file that cannot be moved");
    Files files;
    write(files.main, "{");
    write(files.previous, "[");
    Store store = Store::damaged(files.main, Store::load(files.main).error());
    fs::path taken;
    {
      // The name for a file set aside depends on random draws; fixing them tells the test
      // beforehand which name will be chosen.
      const morvel_base::random::ScopedRandomOverride fixed(11);
      taken = morvel_base::damaged_file::aside_name(files.main);
    }
    fs::create_directories(taken / "inhoud");  // The rename cannot replace a full folder.
    // The override above ended with its block. A new one with the same number repeats the draws,
    // so the store arrives at the taken name and its rename fails.
    const morvel_base::random::ScopedRandomOverride fixed(11);
    EXPECT_EQ(store.update(choice(5)).error(), "Oude samplekeuze kon niet worden bewaard");
    // The failed move stops the save: the problem stays, no choice is adopted and both damaged
    // files keep their bytes.
    EXPECT_EQ(store.problem(), std::optional<std::string>("Samplekeuze beschadigd"));
    EXPECT_FALSE(store.choice().has_value());
    EXPECT_EQ(read(files.main), "{");
    EXPECT_EQ(read(files.previous), "[");
  }
}

}  // namespace
}  // namespace morvel_network::sample_source
