// The member profile journal: the rules of entries, patches and documents, the merge, the
// pruning, the limits and the file, on real files in a temporary folder.
#include "peer/src/member_profiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "peer/tests/member_profiles_fixture.h"
#include "test_support/temp_folder.h"

namespace morvel_peer::member_profiles {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace testing;
using morvel_test_support::TempFolder;

// A valid mix profile with sends 17 to 32. Send 32 has values of its own, so a text such as
// "pan":-100, occurs once and mix_with can change exactly that spot.
constexpr std::string_view kMix =
    R"({"bus":1,"right_bus":2,"master_db":0,"on":true,"sends":{)"
    R"("17":{"level_db":0,"pan":0,"on":true},"18":{"level_db":0,"pan":0,"on":true},)"
    R"("19":{"level_db":0,"pan":0,"on":true},"20":{"level_db":0,"pan":0,"on":true},)"
    R"("21":{"level_db":0,"pan":0,"on":true},"22":{"level_db":0,"pan":0,"on":true},)"
    R"("23":{"level_db":0,"pan":0,"on":true},"24":{"level_db":0,"pan":0,"on":true},)"
    R"("25":{"level_db":0,"pan":0,"on":true},"26":{"level_db":0,"pan":0,"on":true},)"
    R"("27":{"level_db":0,"pan":0,"on":true},"28":{"level_db":0,"pan":0,"on":true},)"
    R"("29":{"level_db":0,"pan":0,"on":true},"30":{"level_db":0,"pan":0,"on":true},)"
    R"("31":{"level_db":0,"pan":0,"on":true},"32":{"level_db":-90,"pan":-100,"on":false}}})";

// Replaces the first match of `from`. When there is none, the check fails and replace() then
// throws std::out_of_range, because npos lies past the end, so a case cannot run on an unchanged
// kMix by mistake.
std::string mix_with(std::string_view from, std::string_view to) {
  std::string text(kMix);
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

// `value` is JSON text, so the kind of number counts: 48 gives an integer and 20.0 a double. The
// id is the same in every result; a test that puts several patches into one entry must set
// another, since equal ids make an entry invalid.
Patch patch_of(std::string section, std::vector<std::string> path, std::string_view value,
               bool remove = false) {
  Patch patch;
  patch.id = "p1";
  patch.section = std::move(section);
  patch.path = std::move(path);
  patch.value = json(value);
  patch.remove = remove;
  return patch;
}

TEST(MemberProfilePatches, AcceptAndRefuseByTheSectionRules) {
  struct Case {
    std::string_view name;
    Patch patch;
    bool valid;
  };
  const std::string eighty(80, 'n');
  // Many rows stand in pairs on both sides of a limit: font 48 and 49, master 10 and 10.5, a
  // profile name of 80 and 81 bytes. Others pin the kind or the identity of a value: 20.0 is
  // refused where an integer is wanted, and 1 and "1" count as the same channel. A removal must
  // carry null as its value. The same value can be valid in one group and not in the other, as
  // colorMode "off" is in mix but not in setlist.
  const Case cases[] = {
      {"lyricFont 48", patch_of("preferences", {"setlist", "lyricFont"}, "48"), true},
      {"lyricFont 49", patch_of("preferences", {"setlist", "lyricFont"}, "49"), false},
      {"lyricFont 7", patch_of("preferences", {"setlist", "lyricFont"}, "7"), false},
      {"lyricFont 20.0", patch_of("preferences", {"setlist", "lyricFont"}, "20.0"), false},
      {"lyricFont in mix", patch_of("preferences", {"mix", "lyricFont"}, "20"), false},
      {"setlist colorMode off", patch_of("preferences", {"setlist", "colorMode"}, R"("off")"),
       false},
      {"setlist colorMode bass", patch_of("preferences", {"setlist", "colorMode"}, R"("bass")"),
       true},
      {"mix colorMode off", patch_of("preferences", {"mix", "colorMode"}, R"("off")"), true},
      {"removal with a value", patch_of("preferences", {"mix", "theme"}, "1", true), false},
      {"removal of the theme", patch_of("preferences", {"mix", "theme"}, "null", true), true},
      {"three path elements", patch_of("preferences", {"mix", "theme", "choice"}, "null", true),
       false},
      {"another section", patch_of("layout", {"mix", "theme"}, "null", true), false},
      {"channels drums fx2 32",
       patch_of("preferences", {"mix", "channelOrder"}, R"(["drums","fx2",32])"), true},
      {"channel 1 twice", patch_of("preferences", {"mix", "channelOrder"}, R"([1,"1"])"), false},
      {"channel 07", patch_of("preferences", {"mix", "channelOrder"}, R"(["07"])"), false},
      {"channel 0", patch_of("preferences", {"mix", "channelOrder"}, "[0]"), false},
      {"channel 33", patch_of("preferences", {"mix", "channelOrder"}, "[33]"), false},
      {"custom theme without colours",
       patch_of("preferences", {"mix", "theme"}, R"({"choice":"custom","custom":null})"), false},
      {"dark theme",
       patch_of("preferences", {"setlist", "theme"}, R"({"choice":"dark","custom":null})"), true},
      {"colour with G",
       patch_of("preferences", {"mix", "theme"},
                R"({"choice":"custom","custom":{"bg":"#00G000","text":"#000000",)"
                R"("panel":"#000000","accent":"#000000"}})"),
       false},
      {"colours in mixed case",
       patch_of("preferences", {"mix", "theme"},
                R"({"choice":"custom","custom":{"bg":"#aBcDeF","text":"#000000",)"
                R"("panel":"#FFFFFF","accent":"#123abc"}})"),
       true},
      {"mix profile A", patch_of("mix_profiles", {"Zaal", "A"}, kMix), true},
      {"mix profile C", patch_of("mix_profiles", {"Zaal", "C"}, kMix), false},
      {"bus equals right bus",
       patch_of("mix_profiles", {"Zaal", "A"}, mix_with(R"("right_bus":2)", R"("right_bus":1)")),
       false},
      {"sends without 32",
       patch_of("mix_profiles", {"Zaal", "B"},
                mix_with(R"(,"32":{"level_db":-90,"pan":-100,"on":false})", "")),
       false},
      {"pan -100.5",
       patch_of("mix_profiles", {"Zaal", "A"}, mix_with(R"("pan":-100,)", R"("pan":-100.5,)")),
       false},
      {"master 10",
       patch_of("mix_profiles", {"Zaal", "A"}, mix_with(R"("master_db":0)", R"("master_db":10)")),
       true},
      {"master 10.5",
       patch_of("mix_profiles", {"Zaal", "A"}, mix_with(R"("master_db":0)", R"("master_db":10.5)")),
       false},
      {"profile name of 80", patch_of("mix_profiles", {eighty, "A"}, kMix), true},
      {"profile name of 81", patch_of("mix_profiles", {eighty + "n", "A"}, kMix), false},
      {"profile name with a leading space", patch_of("mix_profiles", {" Zaal", "A"}, kMix), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // valid_entry gives no reason for a refusal. A refused row therefore proves its rule only
    // while the rest of its patch is valid; keep to one fault per row when adding cases.
    EXPECT_EQ(valid_entry(entry("Telvi", {c.patch})), c.valid);
  }
}

TEST(MemberProfileEntries, KeepTheIdentityAndListRules) {
  const auto with_namespace = [](std::string namespace_) {
    Entry out = entry("Telvi");
    out.namespace_ = std::move(namespace_);
    return out;
  };
  // The longest namespace accepted, 160 bytes. The member stays valid in these cases, so the
  // answer depends on the namespace alone.
  EXPECT_TRUE(valid_entry(with_namespace(std::string(160, 'a'))));
  // 158 letters and three spaces make 161 bytes. The entry is refused although the text without
  // its trailing spaces would be within the limit.
  EXPECT_FALSE(valid_entry(with_namespace(std::string(158, 'a') + "   ")));
  EXPECT_FALSE(valid_entry(with_namespace("   ")));
  // A control character inside the name is enough for a refusal, even with letters on both sides.
  Entry tab = entry("Tel\tvi");
  EXPECT_FALSE(valid_entry(tab));
  Entry other = entry("Telvi");
  other.protocol = "morvel-member-profile-lan-2";
  EXPECT_FALSE(valid_entry(other));

  // The ids p0 to p999 must differ, because a repeated id is refused by itself and would hide the
  // limit on the count. 1000 patches pass and the next one tips the entry over.
  std::vector<Patch> patches;
  for (int i = 0; i < 1000; ++i) {
    patches.push_back(font_patch("p" + std::to_string(i), 20));
  }
  EXPECT_TRUE(valid_entry(entry("Telvi", patches)));
  patches.push_back(font_patch("p1000", 20));
  EXPECT_FALSE(valid_entry(entry("Telvi", patches)));
  // The values 20 and 21 differ, yet the shared id alone makes the list invalid.
  EXPECT_FALSE(valid_entry(entry("Telvi", {font_patch("p", 20), font_patch("p", 21)})));
}

TEST(MemberProfileStore, WritesTheFileInItsCanonicalForm) {
  const TempFolder folder("profiles-form");
  // Nothing exists at the path yet. Loading then succeeds with an empty store, and the file
  // appears with the first merge that changes something.
  Store store = Store::load(folder.path() / kFileName).value();
  // Members arrive out of order and a float keeps its kind; "base_revision" is written null.
  const bj::value incoming =
      json(R"({"patches":[{"remove":false,"value":22,"path":["setlist","lyricFont"],)"
           R"("section":"preferences","id":"z","base_revision":5,"at":1}],"member":"Telvi",)"
           R"("namespace":"band","confirmed":{"data":{"mix_profiles":{},"preferences":{"setlist":)"
           R"({"lyricFont":20},"mix":{"colorMode":"off"}}},"revision":5},)"
           R"("protocol":"morvel-member-profile-lan-1"})");
  ASSERT_TRUE(store.merge(read_entry(incoming).value()).value());
  // Compared byte for byte, so key order and spacing are part of the format. Entry, confirmed and
  // patch keys have a fixed order, while keys inside the data are sorted: "mix" comes before
  // "setlist" although it arrived after it. There is no newline at the end.
  EXPECT_EQ(read(folder.path() / kFileName),
            R"({"version":1,"entries":[{"protocol":"morvel-member-profile-lan-1",)"
            R"("namespace":"band","member":"Telvi","confirmed":{"revision":5,"data":)"
            R"({"mix_profiles":{},"preferences":{"mix":{"colorMode":"off"},"setlist":)"
            R"({"lyricFont":20}}}},"patches":[{"id":"z","at":1,"base_revision":5,)"
            R"("section":"preferences","path":["setlist","lyricFont"],"value":22,)"
            R"("remove":false}]}]})");
  struct stat info {};
  ASSERT_EQ(::stat((folder.path() / kFileName).c_str(), &info), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner, with nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777u, 0600u);
  // A free value keeps its number kinds: 5.0 stays 5.0, 5 stays 5.
  EXPECT_EQ(entry_text(read_entry(json(R"({"protocol":"x","namespace":"n","member":"m",)"
                                       R"("patches":[{"id":"i","at":0,"section":"s","path":[],)"
                                       R"("value":{"b":5.0,"a":5},"remove":false}]})"))
                           .value()),
            R"({"protocol":"x","namespace":"n","member":"m","confirmed":null,"patches":)"
            R"([{"id":"i","at":0,"base_revision":null,"section":"s","path":[],)"
            R"("value":{"a":5,"b":5.0},"remove":false}]})");
}

TEST(MemberProfileStore, RefusesADamagedFileWholeAndLeavesIt) {
  // An entry in the exact form the writer gives it. The rows below splice into this text, and the
  // last check of this test expects it back unchanged.
  const std::string good = R"({"protocol":"morvel-member-profile-lan-1","namespace":"band",)"
                           R"("member":"Telvi","confirmed":null,"patches":[]})";
  // The 33 entries are valid and have different members, so their number is the one thing wrong
  // with the file.
  std::string entries33;
  for (int i = 0; i < 33; ++i) {
    entries33 += (i > 0 ? "," : "") + entry_text(entry("m" + std::to_string(i)));
  }
  struct Case {
    std::string_view name;
    std::string contents;
    std::string_view sentence;
  };
  // The sentence tells which stage refused the file. Text that is not JSON or has an unknown key
  // is "beschadigd", a wrong version or too many entries is "onbekend", and readable entries that
  // break a rule, such as a repeated identity, are "ongeldig". The oversized file holds nothing
  // but spaces, yet gets the sentence about size, so size is judged before the text is parsed.
  const Case cases[] = {
      {"15 bytes of text", "geen journaal.\n", "Profieljournal beschadigd"},
      {"trailing text", R"({"version":1,"entries":[]} x)", "Profieljournal beschadigd"},
      {"version 2", R"({"version":2,"entries":[]})", "Profieljournalprotocol onbekend"},
      {"33 entries", R"({"version":1,"entries":[)" + entries33 + "]}",
       "Profieljournalprotocol onbekend"},
      {"unknown key in the file", R"({"version":1,"entries":[],"x":1})",
       "Profieljournal beschadigd"},
      {"unknown key in an entry",
       R"({"version":1,"entries":[)" + good.substr(0, good.size() - 1) + R"(,"x":1}]})",
       "Profieljournal beschadigd"},
      {"unknown key in confirmed",
       R"({"version":1,"entries":[{"protocol":"morvel-member-profile-lan-1","namespace":"band",)"
       R"("member":"Telvi","confirmed":{"revision":1,"data":{},"x":1},"patches":[]}]})",
       "Profieljournal beschadigd"},
      {"unknown key in a patch",
       R"({"version":1,"entries":[{"protocol":"morvel-member-profile-lan-1","namespace":"band",)"
       R"("member":"Telvi","patches":[{"id":"p","at":1,"section":"preferences","path":)"
       R"(["setlist","lyricFont"],"value":20,"remove":false,"x":1}]}]})",
       "Profieljournal beschadigd"},
      {"two entries of one member", R"({"version":1,"entries":[)" + good + "," + good + "]}",
       "Profieljournal ongeldig"},
      {"another protocol",
       R"({"version":1,"entries":[{"protocol":"p","namespace":"band","member":"Telvi",)"
       R"("patches":[]}]})",
       "Profieljournal ongeldig"},
      {"one byte too large", std::string(kMaxJournalBytes + 1, ' '),
       "Profieljournal ongeldig of te groot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempFolder folder("profiles-load");
    const fs::path path = folder.path() / kFileName;
    write(path, c.contents);
    const Result<Store> loaded = Store::load(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), c.sentence);
    // A refused load must not repair, empty or move the file, since its bytes may still be wanted.
    EXPECT_EQ(read(path), c.contents);
  }
  const TempFolder folder("profiles-load");
  // A directory in the file's place fails with the sentence for size, not as a missing file, which
  // would have given an empty store.
  fs::create_directory(folder.path() / kFileName);
  EXPECT_EQ(Store::load(folder.path() / kFileName).error(), "Profieljournal ongeldig of te groot");
  EXPECT_TRUE(Store::load(folder.path() / "missing.json").value().entries().empty());
  // An empty file, what a cut power can leave of a file being made, is no journal yet.
  write(folder.path() / "empty.json", "");
  EXPECT_TRUE(Store::load(folder.path() / "empty.json").value().entries().empty());
  // A missing "confirmed" reads as none and is written back as null.
  write(folder.path() / "good.json", R"({"version":1,"entries":[{"protocol":)"
                                     R"("morvel-member-profile-lan-1","namespace":"band",)"
                                     R"("member":"Telvi","patches":[]}]} )");
  const Store store = Store::load(folder.path() / "good.json").value();
  EXPECT_EQ(journal_text("version", store.entries()), R"({"version":1,"entries":[)" + good + "]}");
}

TEST(MemberProfileStore, AJournalMayNotGrowPastWhatItsFrameCanCarry) {
  const TempFolder folder("profiles-size");
  const fs::path path = folder.path() / kFileName;
  // A file of exactly the load limit is read; its frame is one byte longer.
  {
    Entries full;
    // The members m0 to m7 sort in the order in which they were made, and the exact size does not
    // depend on that order anyway.
    for (Entry& item : journal_entries(kMaxJournalBytes)) {
      // std::move is only a cast here. The Key is built from the item before emplace takes the
      // contents out of it, whichever argument is evaluated first.
      full.emplace(Key{item.namespace_, item.member}, std::move(item));
    }
    write(path, journal_text("version", full));
    // Guards the sum in journal_entries. If the file were a byte off, the load below would no
    // longer test the limit itself.
    ASSERT_EQ(read(path).size(), kMaxJournalBytes);
    const Result<Store> loaded = Store::load(path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    std::vector<Entry> all;
    for (const auto& [key, item] : loaded->entries()) {
      all.push_back(item);
    }
    // This one byte is the reason for two limits. A journal of kMaxGrownJournalBytes has a frame
    // of exactly kMaxJournalBytes, while one at the load limit has a frame that is too long by
    // one.
    EXPECT_EQ(frame_text(all).size(), kMaxJournalBytes + 1);
    // The merges below must start from an empty journal, so the full file has to go before the
    // next load.
    fs::remove(path);
  }
  // A merge may grow the journal to one byte under the load limit, and no further.
  std::vector<Entry> entries = journal_entries(kMaxJournalBytes);
  Store store = Store::load(path).value();
  // Seven entries take 7 * 262,140 bytes, six commas and 26 bytes around them: 1,835,012 in all.
  // That leaves the eighth entry to decide whether the limit is passed.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(store.merge(entries[i]).has_value());
  }
  const std::string before = read(path);
  // With this entry the file would reach kMaxJournalBytes, a size that load accepts but a merge
  // may not produce.
  const Result<bool> refused = store.merge(entries[7]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Profieljournallimiet bereikt");
  EXPECT_EQ(read(path), before);
  EXPECT_EQ(store.entries().size(), 7u);
  // A smaller total changes the size of the eighth entry alone, so this m7 fits beside the seven
  // already stored. It is inserted as new, because the refused one left nothing behind.
  const Result<bool> fits = store.merge(journal_entries(kMaxGrownJournalBytes)[7]);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(read(path).size(), kMaxGrownJournalBytes);
}

TEST(MemberProfileStore, MergeConflictsLeaveTheJournalAndFileAsTheyWere) {
  const TempFolder folder("profiles-merge");
  const fs::path path = folder.path() / kFileName;
  Store store = Store::load(path).value();
  // The patch wants font 20 while the confirmed document shows 30, so it is not pruned as already
  // done. The conflict on id "a" below needs it to stay in the journal.
  Entry local = entry("Telvi", {font_patch("a", 20)});
  local.confirmed = Confirmed{5, document(30)};
  ASSERT_TRUE(store.merge(local).value());
  const std::string before = read(path);

  Entry lower = entry("Telvi");
  lower.confirmed = Confirmed{4, document(40)};
  // A result of false means success without a change, which is different from a refusal: that has
  // no value and carries a sentence.
  EXPECT_FALSE(store.merge(lower).value());  // The higher local revision stays.
  EXPECT_EQ(store.entries().begin()->second.confirmed->revision, 5u);

  Entry same_revision = entry("Telvi");
  same_revision.confirmed = Confirmed{5, document(40)};
  // Id, path and value equal those of the stored patch; the stamp is the one difference. That
  // suffices for a conflict, so a patch must never change once its id has been handed out.
  Patch other_at = font_patch("a", 20);
  other_at.at = 2;
  struct Case {
    std::string_view name;
    Entry incoming;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"same revision, other data", same_revision,
       "Twee verschillende profielbevestigingen hebben dezelfde revisie"},
      {"one patch id, other stamp", entry("Telvi", {other_at}),
       "Een profielwijzigings-ID heeft verschillende inhoud"},
      {"invalid entry", entry("", {}), "Profieljournalbericht ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<bool> merged = store.merge(c.incoming);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error(), c.sentence);
    EXPECT_EQ(read(path), before);
    // The file holds exactly the text of journal_text, so the one string `before` can vouch for
    // both the file and the entries in memory. The cases share this store, and a merge that left
    // traces would also spoil the rows after it.
    EXPECT_EQ(journal_text("version", store.entries()), before);
  }
  // Calls merge_entry directly, because the store files entries by identity: given to store.merge,
  // "Ravik" would become a second entry instead of meeting the one of "Telvi".
  Entry stranger = entry("Ravik");
  EXPECT_EQ(merge_entry(local, stranger).error(), "Profielidentiteit in peerbericht klopt niet");
}

TEST(MemberProfileStore, PrunesWhatTheConfirmedStateShows) {
  const TempFolder folder("profiles-prune");
  Store store = Store::load(folder.path() / kFileName).value();
  Patch removal = patch_of("preferences", {"mix", "theme"}, "null", true);
  removal.id = "removal";
  // The first merge brings no confirmed state, so there is nothing yet to prune against.
  ASSERT_TRUE(
      store.merge(entry("Telvi", {font_patch("base7", 20, 7), font_patch("base8", 20, 8), removal}))
          .value());
  Entry confirming = entry("Telvi");
  // document(20) shows font 20 and has no theme, so it already matches the outcome of all three
  // patches. What remains to tell them apart is their base revision.
  confirming.confirmed = Confirmed{8, document(20)};
  ASSERT_TRUE(store.merge(confirming).value());
  const Entry& kept = store.entries().begin()->second;
  // base7 goes, since its base 7 is below revision 8 and its value is shown. The removal has no
  // base and its theme is absent, so it goes too. base8 stays although its value is shown as well,
  // because its base is not older than the confirmed revision.
  ASSERT_EQ(kept.patches.size(), 1u);
  EXPECT_EQ(kept.patches[0].id, "base8");
}

TEST(MemberProfileStore, AnExactCopyChangesNothingAndOrderIsMendedOnce) {
  const TempFolder folder("profiles-copy");
  const fs::path path = folder.path() / kFileName;
  Store store = Store::load(path).value();
  const Entry unsorted = entry("Telvi", {font_patch("b", 20), font_patch("a", 21)});
  // The order of patches is no rule of validity: "b" before "a" is accepted and kept for a new
  // identity.
  ASSERT_TRUE(store.merge(unsorted).value());  // Inserted as received.
  EXPECT_EQ(store.entries().begin()->second.patches[0].id, "b");
  // The incoming entry equals the stored one, yet the result is true, because putting the patches
  // in order counts as a change and is saved.
  EXPECT_TRUE(store.merge(unsorted).value());  // Sorted by the next merge.
  EXPECT_EQ(store.entries().begin()->second.patches[0].id, "a");
  // Without the file, even a write of identical bytes would be noticed: the file would be back.
  fs::remove(path);
  EXPECT_FALSE(store.merge(store.entries().begin()->second).value());
  EXPECT_FALSE(fs::exists(path));  // Nothing changed, nothing written.
}

TEST(MemberProfileStore, TheThirtyThirdIdentityIsRefused) {
  const TempFolder folder("profiles-limit");
  const fs::path path = folder.path() / kFileName;
  Store store = Store::load(path).value();
  // These entries have no patches and stay tiny, so the refusal below comes from the number of
  // identities and not from the size, though both limits share one sentence.
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(store.merge(entry("m" + std::to_string(i))).has_value());
  }
  const std::string before = read(path);
  // Load refuses a file with 33 entries, so a merge that let this one in would write a journal
  // that could not be read again.
  const Result<bool> refused = store.merge(entry("m32"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Profieljournallimiet bereikt");
  EXPECT_EQ(store.entries().size(), 32u);
  EXPECT_EQ(read(path), before);
}

TEST(MemberProfileStore, LoadingRemovesTheTemporaryFilesOfKilledSaves) {
  const TempFolder folder("profiles-leftovers");
  // The process id of a save that was killed: a child that is gone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and stdio buffers that the child inherited from the test
  // program; a plain exit could print buffered test output twice.
  if (child == 0) {
    ::_exit(0);
  }
  // Until it is waited for, an ended child still exists as a zombie and its process id would look
  // alive.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = ".peer-member-profiles-" + std::to_string(child) + "-";
  const std::string live = ".peer-member-profiles-" + std::to_string(::getpid()) + "-";
  const auto put = [&](const std::string& name, const std::string& bytes) {
    // The unnamed stream closes at the end of the statement, so the bytes are in the file before
    // the next step.
    std::ofstream(folder.path() / name) << bytes;
  };
  put(dead + "1.tmp", "{\"version\":1,\"entr");
  put(dead + "2.tmp", std::string(16'000, ' '));
  put(live + "3.tmp", "half of a journal");  // A save that runs now: it holds its file locked.
  put("victim", "some bytes");
  // Its name fits a dead save, but it is a link and not a regular file. Both the link and the file
  // it points to must survive the load.
  fs::create_symlink(folder.path() / "victim", folder.path() / (dead + "4.tmp"));
  put("peer.tmp", "not the journal's");
  put(".peer-member-profiles-.tmp", "no save names a file so");
  const int writer = ::open((folder.path() / (live + "3.tmp")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // A flock lock belongs to this opening of the file, so a second opening conflicts with it even
  // within the same process. That lets one process play both the running save and the load. The
  // descriptor stays open until the checks are done, as closing it would release the lock.
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  ASSERT_TRUE(Store::load(folder.path() / kFileName).has_value());
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder.path())) {
    names.push_back(item.path().filename().string());
  }
  // Just the two regular files of the dead process are gone. The journal is not in the list
  // either: loading a missing one does not create it.
  std::vector<std::string> kept{dead + "4.tmp", live + "3.tmp", "peer.tmp", "victim",
                                ".peer-member-profiles-.tmp"};
  // A directory is listed in no particular order, so both lists are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names, kept);
  EXPECT_EQ(read(folder.path() / "victim"), "some bytes");
  ::close(writer);
}

TEST(MemberProfileStore, AFailedRenameLeavesNoTemporaryFileAndTheOldEntries) {
  const TempFolder folder("profiles-rename");
  const fs::path path = folder.path() / kFileName;
  Store store = Store::load(path).value();
  // A directory with something in it now bears the journal's name, and a file cannot be renamed
  // over it. It is made after the load, which would have refused it.
  fs::create_directories(path / "in-the-way");
  const Result<bool> merged = store.merge(entry("Telvi"));
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error(), "Profieljournal kon niet worden vervangen");
  // The new entry must not stay in memory when the save fails, or the store would claim something
  // that is not on disk.
  EXPECT_TRUE(store.entries().empty());
  // The one name left is that of the blocking directory, which shows that the temporary file was
  // cleared away after the failed rename.
  for (const auto& item : fs::directory_iterator(folder.path())) {
    EXPECT_EQ(item.path().filename(), kFileName);
  }
}

// A journal that could not be loaded keeps its file until its next save, which sets that file
// aside, private, under the damaged name and writes the journal afresh.
TEST(MemberProfileStore, TheNextSaveSetsAnUnloadableFileAside) {
  const TempFolder folder("profiles-aside");
  const fs::path path = folder.path() / kFileName;
  // Finds the files by the start and end of their names, as the part between varies. The order is
  // that of the directory, so callers rely on the count.
  const auto aside = [&folder] {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(folder.path())) {
      const std::string name = item.path().filename().string();
      if (name.starts_with("peer-member-profiles.beschadigd-") && name.ends_with(".json")) {
        found.push_back(item.path());
      }
    }
    return found;
  };
  write(path, R"({"version":9,"entries":[]})");
  const Result<Store> loaded = Store::load(path);
  ASSERT_FALSE(loaded.has_value());
  Store damaged = Store::unusable(path, loaded.error());
  EXPECT_EQ(damaged.problem(), std::optional<std::string>("Profieljournalprotocol onbekend"));
  // Making the unusable store only records the problem; the file is still in its place until
  // something is saved.
  EXPECT_TRUE(aside().empty());
  ASSERT_TRUE(damaged.merge(entry("Telvi")).value());
  EXPECT_FALSE(damaged.problem().has_value());
  const std::vector<fs::path> kept = aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read(kept[0]), R"({"version":9,"entries":[]})");
  // The fixture created this file with ordinary permissions from the umask, so owner-only access
  // has to come from the setting aside.
  EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The new journal holds the merged entry and nothing else: no part of the damaged file is
  // carried over.
  EXPECT_EQ(Store::load(path).value().entries().size(), 1u);
  // Set aside without a save: the journal is usable and empty, its file gone aside.
  write(path, "{\"entries\":");
  Store again = Store::unusable(path, Store::load(path).error());
  ASSERT_TRUE(again.set_aside_damaged().has_value());
  EXPECT_FALSE(again.problem().has_value());
  EXPECT_FALSE(fs::exists(path));
  // The second file must get a name of its own; a reused name would have replaced the first one
  // and left the count at 1.
  EXPECT_EQ(aside().size(), 2u);
}

}  // namespace
}  // namespace morvel_peer::member_profiles
