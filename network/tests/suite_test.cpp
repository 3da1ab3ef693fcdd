// The suite profile: its exact file bytes, the strict reader, the first save as an atomic
// create-if-absent (also between processes), the name change under its lock, and the checks of
// the online facts a name change rests on.
#include "network/src/suite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/random.h"
#include "base/src/uuid.h"
#include "test_support/temp_folder.h"

namespace morvel_network::suite {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_test_support::TempFolder;

// The two ids must differ: later tests use kInstallation as a well-formed but wrong device id, to
// show that a change for another device is refused.
constexpr std::string_view kInstallation = "6f1c2b8e-4d0a-4c7e-9b1f-2a3d4e5f6a7b";
constexpr std::string_view kDevice = "0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr std::string_view kOrigin = "https://app.morvel.nl";

// Leaves `version` at the default of Profile, which the exact bytes below show to be 1. Nothing is
// validated here, so the tests can also build profiles that must be refused, such as member
// "telvi".
Profile profile(std::string_view member, std::uint64_t revision = 0) {
  Profile p;
  p.revision = revision;
  p.namespace_ = "morvel";
  p.member = std::string(member);
  p.installation_id = std::string(kInstallation);
  p.device_id = std::string(kDevice);
  return p;
}

// The limit of 65536 bytes lies far above the 4096 of a profile, so a comparison sees the whole
// file.
std::string read(const fs::path& path) {
  return morvel_base::files::read_file(path, 1 << 16).value();
}

// Goes round `save`, so a test can plant any text. The stream is a temporary: it is flushed and
// closed at the end of the statement, so a `load` right after it finds all the bytes.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

bj::value parse(std::string_view text) { return morvel_base::json::parse(text, 1 << 16).value(); }

TEST(SuiteProfile, WritesItsExactBytes) {
  // Revision 0 leaves its key out altogether; any text with "revision":0 would be other bytes.
  EXPECT_EQ(profile_text(profile("Harlo")),
            "{\"version\":1,\"namespace\":\"morvel\",\"member\":\"Harlo\",\"installation_id\":\""
            "6f1c2b8e-4d0a-4c7e-9b1f-2a3d4e5f6a7b\",\"device_id\":\""
            "0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d\"}");
  // A revision above 0 comes directly after the version, before the namespace.
  EXPECT_EQ(profile_text(profile("Orik-Joss", 3)),
            "{\"version\":1,\"revision\":3,\"namespace\":\"morvel\",\"member\":\"Orik-Joss\","
            "\"installation_id\":\"6f1c2b8e-4d0a-4c7e-9b1f-2a3d4e5f6a7b\",\"device_id\":\""
            "0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d\"}");
  // The reader takes back what the writer made, with the revision kept.
  EXPECT_EQ(read_profile(profile_text(profile("Orik-Joss", 3))).value(), profile("Orik-Joss", 3));
}

// Each case is planted as the profile file and then loaded. The cases lie in pairs around a limit
// where there is one, so a shifted limit fails on one side.
TEST(SuiteProfile, LoadRefusesWhatIsNoProfileDocument) {
  const std::string good = profile_text(profile("Telvi"));
  std::string padded = good;
  // The spaces go in front of the closing brace, at position size() - 1, so the document stays
  // valid JSON and reaches the limit to the byte. The next case adds one space more; white space
  // after the object is allowed, so there the size alone decides.
  padded.insert(padded.size() - 1, std::string(kMaxProfileBytes - good.size(), ' '));
  ASSERT_EQ(padded.size(), kMaxProfileBytes);
  struct Case {
    std::string name;
    std::string text;
    std::string_view answer;  // Empty: loads.
  };
  // Two answers for two stages. `invalid` is for text that cannot be read as a profile: bad
  // syntax, wrong keys, wrong number types. `bad_member` is for a document that reads well but
  // holds values that do not validate. So version 256 fails at the first stage and version 2 at
  // the second.
  const std::string invalid = "Bandidentiteit ongeldig; niets vervangen";
  const std::string bad_member = "De bandtoegang hoort niet bij een geldige vaste gebruiker";
  // `good` has no revision, so its first comma is the one after the version. A new head plus
  // good.substr(good.find(',')) gives for example {"version":2,"namespace":... with the rest
  // untouched. Cutting the last character drops the closing brace, so that a key can be added at
  // the end.
  const Case cases[] = {
      {"exactly 4096 bytes", padded, ""},
      {"4097 bytes", padded + " ", invalid},
      {"white space after the object", good + "\n \t", ""},
      {"text after the object", good + "x", invalid},
      {"an extra key", good.substr(0, good.size() - 1) + ",\"extra\":1}", invalid},
      {"a repeated key", good.substr(0, good.size() - 1) + ",\"member\":\"Telvi\"}", invalid},
      {"no device id",
       "{\"version\":1,\"namespace\":\"morvel\",\"member\":\"Telvi\","
       "\"installation_id\":\"6f1c2b8e-4d0a-4c7e-9b1f-2a3d4e5f6a7b\"}",
       invalid},
      {"version 256", "{\"version\":256" + good.substr(good.find(',')), invalid},
      {"version 1.0", "{\"version\":1.0" + good.substr(good.find(',')), invalid},
      {"a negative revision", "{\"version\":1,\"revision\":-1" + good.substr(good.find(',')),
       invalid},
      {"revision 2^53",
       "{\"version\":1,\"revision\":9007199254740992" + good.substr(good.find(',')), bad_member},
      {"version 2", "{\"version\":2" + good.substr(good.find(',')), bad_member},
      {"a member in other case", profile_text(profile("telvi")), bad_member},
      {"an array", "[1]", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, so no file of an earlier case can answer for this one.
    const TempFolder folder("suite");
    write(folder.path() / kProfileFileName, c.text);
    // Two layers: the outer result tells whether loading worked, the inner optional whether there
    // is a profile. A folder without one is no failure, as the first load in
    // SaveWritesOnceAndNeverReplaces shows.
    const auto loaded = load(folder.path());
    if (c.answer.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(loaded->value(), profile("Telvi"));
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.answer);
    }
  }
}

TEST(SuiteProfile, ValidationRefusesEachBrokenField) {
  std::vector<std::pair<std::string, Profile>> cases;
  cases.emplace_back("harlo", profile("harlo"));
  // The limit is exclusive: kRevisionLimit itself is refused here, while kRevisionLimit - 1 passes
  // at the end of this test.
  cases.emplace_back("revision 2^53", profile("Harlo", kRevisionLimit));
  Profile p = profile("Harlo");
  p.version = 0;
  cases.emplace_back("version 0", p);
  // Starting again from a good profile keeps each case at one broken field; otherwise the version
  // 0 from above would be enough to refuse the later ones.
  p = profile("Harlo");
  p.namespace_ = "Morvel";
  cases.emplace_back("namespace", p);
  p = profile("Harlo");
  p.device_id = "geen-uuid";
  cases.emplace_back("device id", p);
  for (const auto& [name, broken] : cases) {
    SCOPED_TRACE(name);
    const TempFolder folder("suite");
    const auto saved = save(folder.path(), broken);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "De bandtoegang hoort niet bij een geldige vaste gebruiker");
    // The refusal has to come before the file is made: a broken profile on disk would block the
    // next first save.
    EXPECT_FALSE(fs::exists(folder.path() / kProfileFileName));
  }
  EXPECT_TRUE(Profile::validate(profile("Harlo", kRevisionLimit - 1)));
  p = profile("Harlo");
  // The ids are judged by whether they parse as a UUID, not by their spelling: braces, capitals
  // and the urn:uuid: form all pass.
  p.installation_id = "{6F1C2B8E-4D0A-4C7E-9B1F-2A3D4E5F6A7B}";
  p.device_id = "urn:uuid:0b9a8c7d-6e5f-4a3b-8c2d-1e0f9a8b7c6d";
  EXPECT_TRUE(Profile::validate(p));
}

TEST(SuiteProfile, SaveWritesOnceAndNeverReplaces) {
  const TempFolder folder("suite");
  // Neither level of this path exists yet. `load` must answer "no profile" for it without failing,
  // and `save` must make both levels.
  const fs::path dir = folder.path() / "nieuw" / "map";
  EXPECT_FALSE(load(dir).value());
  ASSERT_TRUE(save(dir, profile("Ravik")));
  const fs::path main = dir / kProfileFileName;
  EXPECT_EQ(read(main), profile_text(profile("Ravik")));
  struct stat before {};
  ASSERT_EQ(::stat(main.c_str(), &before), 0);
  // The mask keeps the permission bits and drops the file type. 0600 means that the owner alone
  // can read and write the ids.
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  ::usleep(20'000);
  // Saving the same profile again succeeds without touching the file. The pause of 20 ms before it
  // lets a rewrite show as a later time; without it both writes could fall in one tick of the file
  // system's clock.
  ASSERT_TRUE(save(dir, profile("Ravik")));
  struct stat after {};
  ASSERT_EQ(::stat(main.c_str(), &after), 0);
  // The inode would change if a new file had been put in place, the modification time if the old
  // one had been written again. Both are needed to rule out either way.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // The ids are the same and the member alone differs, so this shows that the whole profile must
  // match, not just the device.
  const auto other = save(dir, profile("Varnel"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "Dit toestel heeft al een andere vaste bandidentiteit. Bestaande gegevens blijven "
            "behouden.");
  EXPECT_EQ(read(main), profile_text(profile("Ravik")));
  // No temporary file stays behind.
  std::size_t entries = 0;
  // Counting every entry, not looking for known names, also catches a lock file or a temporary
  // file under another name.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(SuiteProfile, LoadRemovesTheTemporaryFilesOfKilledSavesOnly) {
  const TempFolder folder("suite");
  const fs::path dir = folder.path();
  ASSERT_TRUE(save(dir, profile("Ravik")));
  const std::string text = profile_text(profile("Harlo"));
  std::vector<fs::path> killed;
  for (int i = 0; i < 3; ++i) {
    // The names follow the pattern of a save's own temporary file: ".suite-", a fresh UUID,
    // ".tmp". With no process holding a lock on them they count as left behind.
    killed.push_back(dir / (".suite-" + morvel_base::uuid::new_v4() + ".tmp"));
    write(killed.back(), text);
  }
  // A save still at work holds its file locked; other names are no temporary files of it.
  const fs::path live = dir / (".suite-" + morvel_base::uuid::new_v4() + ".tmp");
  write(live, text);
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock belongs to the open file, not to the process. `load` opens the file itself, so it meets
  // this lock although it runs in the same process, and no child is needed here.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Each name misses the pattern in one place: nothing between prefix and ending, no leading dot,
  // another ending.
  const std::vector<fs::path> others = {dir / ".suite-.tmp", dir / "suite-x.tmp",
                                        dir / ".suite-x.txt"};
  for (const fs::path& other : others) {
    write(other, text);
  }
  // The temporary files hold a complete profile of Harlo. It must not be taken for the stored one.
  EXPECT_EQ(load(dir).value(), profile("Ravik"));
  for (const fs::path& path : killed) {
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(fs::exists(live));
  for (const fs::path& other : others) {
    EXPECT_TRUE(fs::exists(other)) << other;
  }
  ::close(held);
}

TEST(SuiteProfile, OnlyThePreviousFileCountsAsTheStoredProfile) {
  const TempFolder folder("suite");
  write(folder.path() / kPreviousFileName, profile_text(profile("Harlo", 2)));
  EXPECT_EQ(load(folder.path()).value(), profile("Harlo", 2));
  // The previous file alone already is the identity, so saving the equal profile succeeds and has
  // nothing to write; the next line checks that no main file appears. Another profile is refused
  // just as if the main file were there.
  EXPECT_TRUE(save(folder.path(), profile("Harlo", 2)));
  EXPECT_FALSE(fs::exists(folder.path() / kProfileFileName));
  EXPECT_FALSE(save(folder.path(), profile("Telvi")));
}

TEST(SuiteProfile, ANameTakenMeanwhileIsNotOverwritten) {
  // A name that the existence check does not see (a dangling link) but the link cannot take:
  // the state of another writer that came first between the load and the link.
  const TempFolder folder("suite");
  // The target must not exist. A check that follows links then finds nothing, while making a hard
  // link under this name still fails because the name is taken.
  ASSERT_EQ(::symlink("nergens", (folder.path() / kProfileFileName).c_str()), 0);
  const auto saved = save(folder.path(), profile("Harlo"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Bandidentiteit is intussen gewijzigd; niets vervangen");
}

// Runs `body` in a child process that starts once the write end of the pipe `gate` is closed
// by the test, and answers its pid.
template <typename Body>
pid_t child(const int (&gate)[2], Body body) {
  // The child leaves through _exit, so it runs no destructors and no test teardown: its copy of
  // the TempFolder must not delete the folder that the parent still uses.
  const pid_t pid = ::fork();
  // The child inherits the write end too and must close its copy first. A read meets the end of
  // the pipe only when no process holds a write end any more, so the child would otherwise wait
  // for itself.
  if (pid == 0) {
    ::close(gate[1]);
    char byte = 0;
    // A closed gate reads as 0 bytes, which is the signal to start; only a negative answer is a
    // failure. Exit code 9 stays apart from the codes that the bodies return.
    if (::read(gate[0], &byte, 1) < 0) {
      ::_exit(9);
    }
    ::_exit(body());
  }
  return pid;
}

// Waits for the child to end, so whatever it held is released when this returns. A child killed by
// a signal gives -1, which no normal exit can give.
int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SuiteProfile, TwoProcessesSavingDifferentFirstProfilesKeepOne) {
  // Which process wins, and how far the other one has come by then, differs from round to round.
  // One round could miss the overlap; twenty in fresh folders make it likely to be met.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const TempFolder folder("suite");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    // 0: done, 1: the profile appeared meanwhile, 2: already there, 3: anything else.
    const auto attempt = [&](std::string_view member) {
      // `member` is copied since the inner lambda outlives the call that made it. `folder` can go
      // by reference: the forked child has its own copy of this memory, with the same path in it.
      return [&folder, member] {
        const auto saved = save(folder.path(), profile(member));
        if (saved) {
          return 0;
        }
        // Both refusals are right for the loser. It gets 1 if it found no profile and then lost
        // the name, and 2 if the winner's profile was already there when it looked.
        if (saved.error() == "Bandidentiteit is intussen gewijzigd; niets vervangen") {
          return 1;
        }
        return saved.error().starts_with("Dit toestel heeft al een andere") ? 2 : 3;
      };
    };
    const pid_t a = child(gate, attempt("Harlo"));
    const pid_t b = child(gate, attempt("Telvi"));
    ::close(gate[0]);
    ::close(gate[1]);  // Both start at once.
    const int first = exit_code(a);
    const int second = exit_code(b);
    // Each comparison counts as 0 or 1, so the sum is 1 only when exactly one process saved: two
    // winners would mean an overwrite, none a lost first save.
    ASSERT_EQ((first == 0) + (second == 0), 1);
    ASSERT_NE(first, 3);
    ASSERT_NE(second, 3);
    // The stored profile must be that of the process that was told it succeeded.
    EXPECT_EQ(load(folder.path()).value(), profile(first == 0 ? "Harlo" : "Telvi"));
  }
}

TEST(SuiteProfile, TheLaterOfTwoProcessesSavingDifferentFirstProfilesIsTold) {
  // The later writer found no profile, then stops where it names its temporary file (its one
  // draw of randomness) while the other process saves a profile of its own.
  const TempFolder folder("suite");
  // `stopped` tells the test that the later writer has reached its draw of randomness; closing
  // `go` lets that writer run on. This fixes the order that the test above leaves to chance.
  int stopped[2];
  int go[2];
  ASSERT_EQ(::pipe(stopped), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t later = ::fork();
  // Without this close the child would hold a write end of `go` itself, and its read in the
  // override would never end.
  if (later == 0) {
    ::close(go[1]);
    // Set after the fork, so it holds in this child alone; the process that saves Harlo draws its
    // randomness as usual.
    const morvel_base::random::ScopedRandomOverride held([&](std::span<std::uint8_t> out) {
      char byte = 'x';
      if (::write(stopped[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) < 0) {
        ::_exit(8);
      }
      // The bytes can be fixed, since this process needs just one name and the other draws its
      // own.
      std::fill(out.begin(), out.end(), std::uint8_t{0x5a});
    });
    const auto saved = save(folder.path(), profile("Telvi"));
    ::_exit(!saved && saved.error() == "Bandidentiteit is intussen gewijzigd; niets vervangen" ? 0
                                                                                               : 1);
  }
  char byte = 0;
  // Returns once the later writer has looked for a profile and found none. Starting the other
  // process earlier could let its profile be seen, which gives another refusal than the one
  // tested.
  ASSERT_EQ(::read(stopped[0], &byte, 1), 1);
  const pid_t first = ::fork();
  if (first == 0) {
    ::_exit(save(folder.path(), profile("Harlo")) ? 0 : 1);
  }
  // Waiting here matters twice: the profile of Harlo is in place before the later writer goes on,
  // and the copy of go[1] that this child inherited is gone, so the close below is the last one.
  EXPECT_EQ(exit_code(first), 0);
  ::close(go[1]);
  EXPECT_EQ(exit_code(later), 0);
  EXPECT_EQ(load(folder.path()).value(), profile("Harlo"));
}

TEST(SuiteProfile, ReplaceMemberKeepsThePreviousProfile) {
  const TempFolder folder("suite");
  ASSERT_TRUE(save(folder.path(), profile("Harlo")));
  ASSERT_TRUE(replace_member(folder.path(), profile("Harlo"), profile("Varnel", 1)));
  EXPECT_EQ(read(folder.path() / kProfileFileName), profile_text(profile("Varnel", 1)));
  EXPECT_EQ(read(folder.path() / kPreviousFileName), profile_text(profile("Harlo")));
  // One generation is kept: the second change puts Varnel in the previous file, where Harlo stood.
  ASSERT_TRUE(replace_member(folder.path(), profile("Varnel", 1), profile("Ravik", 2)));
  EXPECT_EQ(read(folder.path() / kPreviousFileName), profile_text(profile("Varnel", 1)));
  EXPECT_EQ(load(folder.path()).value(), profile("Ravik", 2));
  // The lock file stays after a change, so its presence says nothing about a change being at work;
  // the lock on it does.
  EXPECT_TRUE(fs::exists(folder.path() / kLockFileName));

  // The caller still believes in Varnel, but Ravik is stored. Revision 3 is higher than both, so
  // the refusal rests on the stored profile alone and protects a change that the caller has not
  // seen.
  const auto stale = replace_member(folder.path(), profile("Varnel", 1), profile("Telvi", 3));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "De vaste gebruiker is intussen gewijzigd");
  EXPECT_EQ(load(folder.path()).value(), profile("Ravik", 2));
}

TEST(SuiteProfile, ReplaceMemberRefusesAnotherAccess) {
  const TempFolder folder("suite");
  ASSERT_TRUE(save(folder.path(), profile("Harlo", 4)));
  // Revision 5 would be high enough after 4, so the device id is the one reason to refuse this
  // case.
  Profile other_device = profile("Telvi", 5);
  other_device.device_id = std::string(kInstallation);
  // The revision must rise: against the stored 4, both 4 and 3 are refused.
  const std::pair<std::string, Profile> cases[] = {
      {"equal revision", profile("Telvi", 4)},
      {"lower revision", profile("Telvi", 3)},
      {"other device", other_device},
  };
  for (const auto& [name, replacement] : cases) {
    SCOPED_TRACE(name);
    const auto replaced = replace_member(folder.path(), profile("Harlo", 4), replacement);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "Naamwissel hoort niet bij dezelfde bestaande bandtoegang");
  }
  // These refusals come before the lock file is made, as they can be decided from the two profiles
  // given.
  EXPECT_FALSE(fs::exists(folder.path() / kLockFileName));
}

TEST(SuiteProfile, ReplaceMemberRefusesAtOnceWhileAnotherProcessHoldsTheLock) {
  const TempFolder folder("suite");
  ASSERT_TRUE(save(folder.path(), profile("Harlo")));
  int held[2];
  int release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const fs::path lock_path = folder.path() / kLockFileName;
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The holder makes the lock file itself, since `save` leaves none behind.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    // The byte goes out after the lock is taken, so once the test has read it the lock is
    // certainly held.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(held[1], "x", 1) != 1) {
      ::_exit(1);
    }
    char byte = 0;
    ::close(release[1]);
    (void)::read(release[0], &byte, 1);  // Until the test closes its end.
    ::_exit(0);
  }
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  // The holder lets go only when release[1] is closed, which happens after this call. A change
  // that waited for the lock would therefore hang here instead of returning.
  const auto replaced = replace_member(folder.path(), profile("Harlo"), profile("Telvi", 1));
  ::close(release[1]);
  // The kernel drops the lock when the holder ends. Waiting for that end is what makes the second
  // attempt below sure to find the lock free.
  EXPECT_EQ(exit_code(holder), 0);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "Bandidentiteit wordt al bijgewerkt");
  EXPECT_EQ(load(folder.path()).value(), profile("Harlo"));
  // Once the holder is gone the change goes through.
  EXPECT_TRUE(replace_member(folder.path(), profile("Harlo"), profile("Telvi", 1)));
}

TEST(SuiteProfile, ReplaceMemberFromOnlyThePreviousFileKeepsIt) {
  // A change stopped between its renames: the identity lives only in the previous file.
  const TempFolder folder("suite");
  write(folder.path() / kPreviousFileName, profile_text(profile("Harlo", 1)));
  ASSERT_TRUE(replace_member(folder.path(), profile("Harlo", 1), profile("Ravik", 2)));
  EXPECT_EQ(read(folder.path() / kProfileFileName), profile_text(profile("Ravik", 2)));
  // There was no main file to move aside, so the previous file must stay as it was: it holds the
  // one copy of the old identity.
  EXPECT_EQ(read(folder.path() / kPreviousFileName), profile_text(profile("Harlo", 1)));
}

// `devices` is spliced in as raw JSON, so a case can pass any list. The manifest's own device id
// is kDevice in each of them.
bj::value manifest(std::string_view devices) {
  return parse(std::string("{\"protocol\":\"morvel-cloud-1\",\"device_id\":\"") +
               std::string(kDevice) + "\",\"devices\":" + std::string(devices) + "}");
}

TEST(SuiteProfile, RecoverChangeBaseNeedsTheOwnLiveDevice) {
  // The object is left open on purpose: each case adds its own "revoked_at" or just the closing
  // brace.
  const std::string own = std::string("{\"id\":\"") + std::string(kDevice) +
                          "\",\"installation_id\":\"" + std::string(kInstallation) + "\"";
  const Profile recovered =
      recover_change_base(manifest("[{\"id\":\"x\"}," + own + ",\"revoked_at\":null}]"),
                          kInstallation, "Telvi")
          .value();
  // The entry of another device is passed over. The ids come from the manifest entry, the member
  // from the argument, and the revision starts at 0.
  EXPECT_EQ(recovered, profile("Telvi"));

  const std::string foreign =
      "De bestaande online toegang hoort niet bij deze installatie. Niets vervangen.";
  struct Case {
    std::string name;
    bj::value manifest;
    std::string answer;
  };
  bj::value other_protocol = manifest("[" + own + ",\"revoked_at\":null}]");
  other_protocol.as_object()["protocol"] = "morvel-cloud-2";
  // Only an explicit null counts as not revoked: a missing key is refused like a date. Two entries
  // for the device are refused even when both are live and equal. The last two manifests have no
  // protocol either, yet are answered with the missing list or device id, so those are looked at
  // before the protocol.
  const Case cases[] = {
      {"revoked_at missing", manifest("[" + own + "}]"), foreign},
      {"revoked_at set", manifest("[" + own + ",\"revoked_at\":\"2026-01-01T00:00:00Z\"}]"),
       foreign},
      {"listed twice",
       manifest("[" + own + ",\"revoked_at\":null}," + own + ",\"revoked_at\":null}]"), foreign},
      {"other installation",
       manifest(std::string("[{\"id\":\"") + std::string(kDevice) +
                "\",\"installation_id\":\"x\",\"revoked_at\":null}]"),
       foreign},
      {"other protocol", other_protocol, foreign},
      {"not listed", manifest("[{\"id\":\"x\",\"revoked_at\":null}]"),
       "Bestaand toestel ontbreekt in het eigen manifest"},
      {"no list", parse("{\"device_id\":\"a\"}"), "Bestaande apparatenlijst ontbreekt"},
      {"no device id", parse("{\"devices\":[]}"), "Bestaande online apparaatcode ontbreekt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = recover_change_base(c.manifest, kInstallation, "Telvi");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.answer);
  }
}

TEST(SuiteProfile, MemberChangeDeliveryBelongsToThisAccess) {
  const auto received = [](std::string_view code, std::string_view member,
                           std::string_view device = kDevice) {
    bj::object o;
    o["code"] = code;
    o["namespace"] = "morvel";
    o["member"] = member;
    o["installation_id"] = kInstallation;
    o["device_id"] = device;
    return bj::value(std::move(o));
  };
  const std::string prefix = "morvel-cloud-1|https://app.morvel.nl|";
  const std::optional<std::string> token = "morvel-sync-1_abc";
  // The code is the prefix plus the expected token. The member changes from Harlo to Telvi, so the
  // revision goes from 2 to 3.
  EXPECT_EQ(member_change_delivery(profile("Harlo", 2), received(prefix + *token, "Telvi"), "Telvi",
                                   token, kOrigin)
                .value(),
            profile("Telvi", 3));
  // The same member keeps the revision; an exact prefix passes without a token.
  EXPECT_EQ(member_change_delivery(profile("Harlo", 2), received(prefix, "Harlo"), "Harlo",
                                   std::nullopt, kOrigin)
                .value(),
            profile("Harlo", 2));
  const std::string other =
      "De ontvangen naamwissel hoort niet bij de bestaande toesteltoegang. Niets vervangen.";
  struct Case {
    std::string name;
    bj::value received;
    std::optional<std::string> token;
    std::string answer;
  };
  // The order of the checks shows in the answers. A missing code counts as another origin. "telvi"
  // differs from the asked "Telvi" but gets the answer for an invalid profile, so validity comes
  // before the comparison; "Ravik" is valid and fails on that comparison.
  const Case cases[] = {
      {"other origin", received("morvel-cloud-1|https://elders.nl|x", "Telvi"), std::nullopt,
       "De ontvangen toegang heeft een andere herkomst"},
      {"no code", bj::object{{"member", "Telvi"}}, std::nullopt,
       "De ontvangen toegang heeft een andere herkomst"},
      {"exact prefix with a token", received(prefix, "Telvi"), token, other},
      {"other token", received(prefix + "morvel-sync-1_xyz", "Telvi"), token, other},
      {"other member than asked", received(prefix + *token, "Ravik"), token, other},
      {"other device", received(prefix + *token, "Telvi", kInstallation), token, other},
      {"no roster name", received(prefix + *token, "telvi"), token,
       "De bandtoegang hoort niet bij een geldige vaste gebruiker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        member_change_delivery(profile("Harlo", 2), c.received, "Telvi", c.token, kOrigin);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.answer);
  }
}

}  // namespace
}  // namespace morvel_network::suite
