/*
 * Tests the file helpers against real files: reads with a size limit, writes that go to a
 * temporary file and then replace the target by a rename, the clearing of leftovers, and the
 * making of private folders. Each test gets its own fixture and with it its own temporary folder,
 * and many end by listing that folder to show that no temporary file stayed. Temporary names are
 * either drawn at random or given by the caller, and the two kinds treat a name already in use
 * differently. Most failures are compared with the system's exact text and number. The umask and
 * the random source are replaced only through scoped objects, which must live as long as the call
 * they influence.
 */
#include "base/src/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/src/file_parts.h"
#include "base/src/random.h"
#include "test_support/temp_folder.h"

namespace morvel_base::files {
namespace {

namespace fs = std::filesystem;

class Files : public testing::Test {
 protected:
  // Replaces the contents but keeps the mode of a file that exists, and writes through a link. The
  // stream closes at the end of the statement, so the bytes can be read on the next line.
  static void put(const fs::path& path, std::string_view contents) {
    std::ofstream(path, std::ios::binary) << contents;
  }
  // The names in `folder`, sorted.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no fixed order, so only sorted lists can be compared whole.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Uses lstat(), so a link gives its own mode and not its target's. The mask keeps the setuid,
  // setgid and sticky bits too, so one of those set by mistake fails a comparison.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }

  const morvel_test_support::TempFolder temp_{"morvel-files"};
  // Copied from temp_, which has to be declared first, because members are initialised in the
  // order of their declaration.
  const fs::path folder_ = temp_.path();
};

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask() sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so files made on other threads in the meantime get it too.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  const mode_t old_;
};

TEST_F(Files, WriteThenReadRoundTripsAnyBytes) {
  const fs::path target = folder_ / "library.json";
  // The length is given because the second byte is zero: without it the string would end after
  // "a". The five bytes are a, NUL, b, 0xff and a newline.
  const std::string binary("a\0b\xff\n", 5);
  // Each text is shorter than the one before it (18, 5 and 0 bytes), so a tail of the old contents
  // would show in what is read back.
  for (const std::string& contents : {std::string("first, longer text"), binary, std::string()}) {
    SCOPED_TRACE(contents.size());
    const Result<void> written = write_atomically(target, contents, Privacy::Shared);
    ASSERT_TRUE(written.has_value()) << written.error();
    const Result<std::string> read = read_file(target, 1024);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, contents);
  }
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"library.json"});
}

// A private file is 0600 under any umask: with 0277 a plain creation would come out as 0400, so
// the mode has to be set explicitly. A shared file does follow the umask, and 077 leaves it only
// 0600.
TEST_F(Files, ModesFollowPrivacyAndTheUmask) {
  struct Case {
    std::string_view name;
    Privacy privacy;
    mode_t umask;
    mode_t mode;
  };
  const Case cases[] = {
      {"private, usual umask", Privacy::Private, 022, 0600},
      {"private, no umask", Privacy::Private, 0, 0600},
      {"private, umask taking owner write", Privacy::Private, 0277, 0600},
      {"shared, usual umask", Privacy::Shared, 022, 0644},
      {"shared, narrow umask", Privacy::Shared, 077, 0600},
  };
  const fs::path target = folder_ / "key";
  put(target, "old");
  // The old file is open to everyone, which shows that the new one does not take over the mode of
  // the file it replaces.
  fs::permissions(target, fs::perms(0666));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round and undone at its end, so one case's mask does not reach the next.
    const ScopedUmask mask(c.umask);
    const Result<void> written = write_atomically(target, "secret", c.privacy);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(mode_of(target), c.mode);
  }
}

// The limit itself is still allowed: 100 bytes pass a limit of 100 and 101 do not, and a limit of
// 0 lets only an empty file through. Both read functions have to agree on this.
TEST_F(Files, ReadChecksTheSizeLimitExactly) {
  struct Case {
    std::string_view name;
    std::size_t size, max_bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"under", 99, 100, true},           {"exactly", 100, 100, true},
      {"one over", 101, 100, false},      {"empty, limit 0", 0, 0, true},
      {"one byte, limit 0", 1, 0, false},
  };
  const fs::path path = folder_ / "data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path, std::string(c.size, 'x'));
    const Result<std::string> read = read_file(path, c.max_bytes);
    const Result<std::optional<std::string>> maybe = read_file_if_exists(path, c.max_bytes);
    if (c.accepted) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->size(), c.size);
      ASSERT_TRUE(maybe.has_value()) << maybe.error();
      // There are two layers here: the result of the read, and inside it the optional that would
      // be empty for a missing file.
      EXPECT_EQ(maybe->value().size(), c.size);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), kTooLarge);
      ASSERT_FALSE(maybe.has_value());
      EXPECT_EQ(maybe.error(), kTooLarge);
    }
  }
}

TEST_F(Files, ReadStopsAfterTheLimitWhenTheSizeIsNotKnownAhead) {
  // /proc files report size 0: only the read limit stops one longer than it.
  const Result<std::string> longer = read_file("/proc/self/status", 100);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error(), kTooLarge);
  const Result<std::string> status = read_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

// A named pipe without a writer would hold the reader in its open for ever; a device may
// never end. Neither is a file: both are refused at once.
TEST_F(Files, ReadRefusesAPipeOrADeviceAtOnce) {
  const fs::path pipe = folder_ / "peer-sample-source.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Reading follows links, so the kind of file has to be checked at the end of the link.
  const fs::path linked = folder_ / "linked";
  fs::create_symlink(pipe, linked);
  // /dev/null would give an empty read at once, so neither the limit nor a timeout refuses it:
  // only the check on the kind of file does.
  for (const fs::path& path : {pipe, linked, fs::path("/dev/zero"), fs::path("/dev/null")}) {
    SCOPED_TRACE(path.string());
    // The reads run on another thread, so that one that blocks shows up as a timeout instead of
    // hanging the test here.
    std::future<std::pair<Result<std::string>, Result<std::optional<std::string>>>> reading =
        std::async(std::launch::async, [&path] {
          return std::pair(read_file(path, 1024), read_file_if_exists(path, 1024));
        });
    // A future from std::async waits for its task when it is destroyed. Leaving the test with a
    // read still blocked would therefore hang, so the reader is let go first.
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits for a writer";
      // A writer that comes and goes lets each waiting open through to an empty read, so
      // that the test ends with its failure.
      while (reading.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    }
    const auto [read, maybe] = reading.get();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), kNotAFile);
    ASSERT_FALSE(maybe.has_value());  // Something is there: not taken for a missing file.
    EXPECT_EQ(maybe.error(), kNotAFile);
  }
  EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);  // Left as it was.
}

TEST_F(Files, OpenRegularChecksTheOpenFileAndFollowsLinksOnlyWhenAsked) {
  put(folder_ / "plain", "twelve bytes");
  fs::create_symlink(folder_ / "plain", folder_ / "link");
  const Result<OpenedFile> followed = open_regular(folder_ / "link", Links::Follow);
  ASSERT_TRUE(followed.has_value()) << followed.error();
  // "twelve bytes" is 12 characters long: the size is that of the target, not of the link.
  EXPECT_EQ(followed->size, 12u);
  EXPECT_TRUE(followed->file.valid());
  const Result<OpenedFile> refused = open_regular(folder_ / "link", Links::Refuse);
  ASSERT_FALSE(refused.has_value());
  // ELOOP is what the system gives when a link is met at the end of a path that must not be
  // followed.
  EXPECT_EQ(refused.error(), os_error_text(ELOOP));
  // On Linux a folder can be opened for reading without an error, so EISDIR here has to come from
  // looking at what kind of thing it is.
  EXPECT_EQ(open_regular(folder_, Links::Refuse).error(), os_error_text(EISDIR));
  EXPECT_EQ(open_regular(folder_ / "absent", Links::Refuse).error(), os_error_text(ENOENT));
}

TEST_F(Files, ReadFailuresAreTheSystemsText) {
  put(folder_ / "plain", "x");
  struct Case {
    std::string_view name;
    fs::path path;
    std::string_view error;  // From read_file().
    bool missing;            // read_file_if_exists() answers nullopt.
  };
  // Only "No such file or directory" counts as missing, whether the file or its folder is absent.
  // A path that runs through a plain file fails with another error, and that has to reach the
  // caller.
  const Case cases[] = {
      {"missing file", folder_ / "absent", "No such file or directory (os error 2)", true},
      {"missing folder", folder_ / "absent" / "file", "No such file or directory (os error 2)",
       true},
      {"file as folder", folder_ / "plain" / "file", "Not a directory (os error 20)", false},
      {"a folder", folder_, "Is a directory (os error 21)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> read = read_file(c.path, 1024);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
    const Result<std::optional<std::string>> maybe = read_file_if_exists(c.path, 1024);
    if (c.missing) {
      ASSERT_TRUE(maybe.has_value()) << maybe.error();
      EXPECT_FALSE(maybe->has_value());
    } else {
      ASSERT_FALSE(maybe.has_value());
      EXPECT_EQ(maybe.error(), c.error);
    }
  }
}

// The wording is glibc's for the C locale, which a program has until it calls setlocale(). The
// tests that spell out an error text depend on this.
TEST_F(Files, OsErrorTextIsDescriptionAndNumber) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST_F(Files, PrivateFoldersAreMadeOnlyWhereMissing) {
  const ScopedUmask umask(022);
  const fs::path shared = folder_ / "shared";
  ASSERT_TRUE(fs::create_directory(shared));
  // Sets the mode without regard to the umask. A folder that exists must keep its 0755, while the
  // two made below it get 0700.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  const fs::path nested = shared / "a" / "b";
  ASSERT_TRUE(make_private_folders(nested).has_value());
  ASSERT_TRUE(make_private_folders(nested).has_value());  // Everything there: nothing to do.
  EXPECT_EQ(mode_of(shared), 0755u);
  EXPECT_EQ(mode_of(shared / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);

  // A plain file in the middle of the path cannot be passed through, and is reported instead of
  // being replaced.
  put(folder_ / "file", "x");
  const Result<void> blocked = make_private_folders(folder_ / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), os_error_text(ENOTDIR));
}

TEST_F(Files, WriteIntoAMissingFolderFailsAndLeavesNothing) {
  const Result<void> written =
      write_atomically(folder_ / "absent" / "file", "contents", Privacy::Private);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
  // The missing folder was not made on the way either: writing does not create parents.
  EXPECT_TRUE(names_in(folder_).empty());
}

TEST_F(Files, FailedRenameLeavesTargetAndNoTemporaryFile) {
  const fs::path target = folder_ / "settings";
  // A file cannot be renamed over a folder, so the write goes wrong at its last step, when the
  // temporary file already exists and has to be removed again.
  fs::create_directory(target);
  put(target / "inside", "keep");
  const Result<void> written = write_atomically(target, "contents", Privacy::Shared);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"settings"});
  EXPECT_EQ(*read_file(target / "inside", 100), "keep");
}

TEST_F(Files, RefusesTargetsThatNameNoFile) {
  // The first path ends in a slash and so has an empty file name, and the other two name folders.
  // No temporary file may be left for any of them.
  for (const fs::path& target : {folder_ / "", folder_ / ".", folder_ / ".."}) {
    SCOPED_TRACE(target.string());
    const Result<void> written = write_atomically(target, "x", Privacy::Shared);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  }
  EXPECT_TRUE(names_in(folder_).empty());
}

TEST_F(Files, LinkAtTargetIsReplacedNotFollowed) {
  const fs::path real = folder_ / "real.txt";
  const fs::path link = folder_ / "link.txt";
  put(real, "original");
  fs::create_symlink(real, link);
  const Result<void> written = write_atomically(link, "new", Privacy::Shared);
  ASSERT_TRUE(written.has_value()) << written.error();
  // A rename replaces the name at the target, so the link gives way to a plain file and the file
  // it pointed at is not touched.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(*read_file(link, 100), "new");
  EXPECT_EQ(*read_file(real, 100), "original");
}

TEST_F(Files, TemporaryNameInUseIsNeverOpenedThrough) {
  // The first name drawn is ".target.0000000000000000"; a link waits there.
  int calls = 0;
  // The first draw gives only zero bytes, which makes the name whose link waits below, and later
  // draws give 0x11, which makes a free name. The counter is declared before the override because
  // the lambda refers to it.
  const random::ScopedRandomOverride fixed([&calls](std::span<std::uint8_t> out) {
    const std::uint8_t byte = calls++ == 0 ? 0x00 : 0x11;
    std::fill(out.begin(), out.end(), byte);
  });
  const fs::path victim = folder_ / "victim";
  put(victim, "untouched");
  fs::create_symlink(victim, folder_ / ".target.0000000000000000");

  const Result<void> written = write_atomically(folder_ / "target", "new", Privacy::Private);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*read_file(folder_ / "target", 100), "new");
  EXPECT_EQ(*read_file(victim, 100), "untouched");
  EXPECT_TRUE(fs::is_symlink(folder_ / ".target.0000000000000000"));
  // A second draw shows that the first name was really tried and found in use. With one draw the
  // test would not have met the link at all.
  EXPECT_GE(calls, 2);
}

// What killed writers leave behind goes at the next write or sweep; a live writer's file,
// links, fresh empty files and names that are not exactly ours stay.
TEST_F(Files, LeftoversOfKilledWritersGoWhateverElseStays) {
  const std::vector<std::string> kept = {
      ".target.0123456789ABCDEF",   // Upper-case digits: not a name this writer draws.
      ".target.0123456789abcde",    // One digit short.
      ".target.0123456789abcdef0",  // One digit too many.
      ".target.0123456789abcdef.x",
      ".other.0123456789abcdef",
      "target.0123456789abcdef",
      ".target.2222222222222222",  // Empty and just made: its writer may not hold it yet.
      ".target.3333333333333333",  // Held by a live writer.
      ".target.4444444444444444",  // A link, never followed.
      "victim",
  };
  for (const std::string& name : kept) {
    // These two need another state than "some bytes": one has to be empty and the other a link,
    // and both are made just below.
    if (name != ".target.2222222222222222" && name != ".target.4444444444444444") {
      put(folder_ / name, "some bytes");
    }
  }
  put(folder_ / ".target.2222222222222222", "");
  fs::create_symlink(folder_ / "victim", folder_ / ".target.4444444444444444");
  const int live = ::open((folder_ / ".target.3333333333333333").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  // A flock() lock belongs to the open file, not to the process, so a second open of the same file
  // in this process finds it locked. That lets the test itself play the live writer.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  // The first sweep must leave exactly this list, and the write later adds only its target to it.
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());

  // Has sixteen lower-case hex digits, is not empty and is held by nobody: the one file here that
  // meets every condition for removal.
  put(folder_ / ".target.0123456789abcdef", "half of an old library");
  remove_stale_temporaries(folder_ / "target");
  EXPECT_EQ(names_in(folder_), expected);

  // Put back because the sweep above took it. This time write_atomically() has to clear it without
  // being asked.
  put(folder_ / ".target.0123456789abcdef", "half of an old library");
  ASSERT_TRUE(write_atomically(folder_ / "target", "new", Privacy::Private).has_value());
  expected.push_back("target");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder_), expected);
  // The link in the kept list points here, so a sweep or write that followed it would show in
  // these bytes.
  EXPECT_EQ(*read_file(folder_ / "victim", 100), "some bytes");
  ::close(live);
}

TEST_F(Files, HeldTemporaryStaysLockedWhileItLivesAndGoesUnlessKept) {
  const ScopedUmask umask(0022);
  const fs::path path = folder_ / ".journal-1.tmp";
  {
    // The block sets how long the file lives: when `held` goes without a call to kept(), it takes
    // the file with it.
    Result<HeldTemporary> held = HeldTemporary::create(path, Privacy::Private);
    ASSERT_TRUE(held.has_value()) << held.error();
    ASSERT_TRUE(held->write("first ").has_value());
    ASSERT_TRUE(held->write("second").has_value());
    ASSERT_TRUE(held->flush().has_value());
    EXPECT_EQ(mode_of(path), 0600u);
    // A live writer's file is no leftover.
    remove_stale_temporaries(folder_, ".journal-", ".tmp");
    // The lock only keeps out those who ask for it, so a plain read still sees both pieces, in the
    // order they were written.
    EXPECT_EQ(*read_file(path, 100), "first second");
  }
  EXPECT_FALSE(fs::exists(path));

  const fs::path kept_path = folder_ / ".journal-2.tmp";
  {
    Result<HeldTemporary> held = HeldTemporary::create(kept_path, Privacy::Shared);
    ASSERT_TRUE(held.has_value()) << held.error();
    ASSERT_TRUE(held->write("stays").has_value());
    // Closing gives up the lock but does not settle whether the file stays: kept() does that, and
    // without it the end of the block would remove the file.
    ASSERT_TRUE(held->close().has_value());
    EXPECT_EQ(mode_of(kept_path), 0644u);
    held->kept();
  }
  EXPECT_EQ(*read_file(kept_path, 100), "stays");
  // Nobody holds it any more: now it counts as a killed writer's.
  remove_stale_temporaries(folder_, ".journal-", ".tmp");
  EXPECT_FALSE(fs::exists(kept_path));
}

TEST_F(Files, HeldTemporaryNeverTakesANameThatExists) {
  put(folder_ / "victim", "someone else's");
  fs::create_symlink(folder_ / "victim", folder_ / "link.tmp");
  put(folder_ / "other.tmp", "another writer's");
  for (const char* name : {"link.tmp", "other.tmp"}) {
    SCOPED_TRACE(name);
    // A new file is demanded, so a name in use is refused whether a file or a link has it.
    const Result<HeldTemporary> held = HeldTemporary::create(folder_ / name, Privacy::Private);
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), os_error_text(EEXIST));
  }
  EXPECT_EQ(*read_file(folder_ / "victim", 100), "someone else's");
  // An attempt that failed must not remove the file either, since it did not make it.
  EXPECT_EQ(*read_file(folder_ / "other.tmp", 100), "another writer's");
  EXPECT_TRUE(fs::is_symlink(folder_ / "link.tmp"));
  const Result<HeldTemporary> nowhere =
      HeldTemporary::create(folder_ / "missing" / "x.tmp", Privacy::Private);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error(), os_error_text(ENOENT));
}

TEST_F(Files, FolderSyncAndWholeWritesGiveTheSystemsText) {
  EXPECT_TRUE(sync_folder(folder_).has_value());
  const Result<void> missing = sync_folder(folder_ / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  put(folder_ / "plain", "x");
  // Syncing insists on a folder: a plain file is refused even though it could be opened and
  // synced.
  const Result<void> not_a_folder = sync_folder(folder_ / "plain");
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_EQ(not_a_folder.error(), os_error_text(ENOTDIR));

  // Opened for reading only, so that the first write fails with EBADF and write_all() has an error
  // to hand back.
  const Descriptor read_only = open_file(folder_ / "plain", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(read_only.valid());
  const Result<void> refused = write_all(read_only.get(), "y");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), os_error_text(EBADF));
  EXPECT_FALSE(open_file(folder_ / "missing", O_RDONLY | O_CLOEXEC).valid());
}

TEST_F(Files, LongestTargetNameStillGetsATemporaryFile) {
  // 255 bytes is the longest name that common Linux file systems take. A temporary name built as
  // dot, target, dot and 16 digits would need 273, so a long target name cannot go into it whole.
  const fs::path target = folder_ / std::string(255, 'n');
  const Result<void> written = write_atomically(target, "long", Privacy::Shared);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*read_file(target, 100), "long");
  EXPECT_EQ(names_in(folder_).size(), 1u);
}

// The fixed temporary name of a format: whatever waits there (a leftover, a link, a hard link
// to another file) is replaced, never written through, and only the target remains.
TEST_F(Files, FixedTemporaryNameIsMadeAfreshWhateverHoldsIt) {
  const fs::path target = folder_ / "journal.json";
  const fs::path temporary = folder_ / "journal.tmp";
  const fs::path victim = folder_ / "victim";
  struct Case {
    std::string_view name;
    // A plain function pointer is enough: the lambdas capture nothing and get both paths as
    // arguments.
    void (*prepare)(const fs::path& temporary, const fs::path& victim);
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) {}},
      {"leftover", [](const fs::path& temp, const fs::path&) { put(temp, "half a save"); }},
      {"link",
       [](const fs::path& temp, const fs::path& other) { fs::create_symlink(other, temp); }},
      {"hard link",
       [](const fs::path& temp, const fs::path& other) { fs::create_hard_link(other, temp); }},
  };
  // Leaving the folder unsynced changes nothing that can be seen before a crash.
  for (const FolderSync folder_sync : {FolderSync::Wait, FolderSync::Skip}) {
    // Every way of holding the name is tried with both settings for the folder sync, since the
    // outcome must be the same.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(folder_sync == FolderSync::Wait ? "folder synced" : "folder not synced");
      put(victim, "untouched");
      c.prepare(temporary, victim);
      const Result<void> written =
          write_atomically_via(target, temporary, "new", Privacy::Private, folder_sync);
      ASSERT_TRUE(written.has_value()) << written.error();
      EXPECT_EQ(*read_file(target, 100), "new");
      EXPECT_EQ(mode_of(target), 0600u);
      // Matters most for the hard link, which is the same file as the victim: truncating the
      // temporary file instead of unlinking its name would have emptied this one.
      EXPECT_EQ(*read_file(victim, 100), "untouched");
      EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"journal.json", "victim"}));
      // Otherwise the next round would start with a target that already reads "new", and a write
      // that did nothing could pass.
      fs::remove(target);
    }
  }
}

// A writer whose temporary names are its own never takes over one that is there already:
// the file (or link) with that name stays as it was, and so does the target.
TEST_F(Files, FixedTemporaryNameThatMustBeNewLeavesWhateverHoldsIt) {
  const fs::path target = folder_ / "cache.json";
  const fs::path temporary = folder_ / "cache.tmp";
  const fs::path victim = folder_ / "victim";
  put(target, "old");
  put(victim, "untouched");
  // The order counts: put() writes through links, so running the file case after the link case
  // would overwrite the victim.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "link" : "file");
    if (link) {
      // The file from the first round is still there, as the refusal left it, and a link cannot be
      // made on a name in use.
      fs::remove(temporary);
      fs::create_symlink(victim, temporary);
    } else {
      put(temporary, "another writer's");
    }
    // Leftover::Refuse turns the usual replacing of a leftover into an error, before the target is
    // touched.
    const Result<void> written = write_atomically_via(target, temporary, "new", Privacy::Private,
                                                      FolderSync::Wait, Leftover::Refuse);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "File exists (os error 17)");
    EXPECT_EQ(*read_file(target, 100), "old");
    EXPECT_EQ(*read_file(victim, 100), "untouched");
    EXPECT_EQ(fs::is_symlink(temporary), link);
  }
  // With the name free the same call succeeds, so it was only the name in use that made it fail.
  fs::remove(temporary);
  const Result<void> written = write_atomically_via(target, temporary, "new", Privacy::Private,
                                                    FolderSync::Wait, Leftover::Refuse);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*read_file(target, 100), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"cache.json", "victim"}));
}

TEST_F(Files, FixedTemporaryNameRefusesAnotherFolderOrTheTargetItself) {
  fs::create_directory(folder_ / "other");
  const fs::path target = folder_ / "journal.json";
  // A rename replaces the target in one step only within one file system, which the same folder
  // ensures. A temporary file with the target's own name would mean writing the target in place.
  for (const fs::path& temporary : {folder_ / "other" / "journal.tmp", target}) {
    SCOPED_TRACE(temporary.string());
    const Result<void> written = write_atomically_via(target, temporary, "x", Privacy::Shared);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "Invalid argument (os error 22)");
  }
  // Neither the target nor a temporary file was made beside it: the arguments are refused before
  // anything is written there.
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"other"});
}

TEST_F(Files, FixedTemporaryNameFailsCleanlyWhenTheRenameFails) {
  const fs::path target = folder_ / "settings";
  fs::create_directory(target);
  put(target / "inside", "keep");
  const Result<void> written =
      write_atomically_via(target, folder_ / "settings.tmp", "x", Privacy::Shared);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  // A temporary file whose name the caller chose is cleared after a failed rename just like one
  // with a drawn name.
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"settings"});
  EXPECT_EQ(*read_file(target / "inside", 100), "keep");
}

}  // namespace
}  // namespace morvel_base::files

namespace morvel_base::files {
namespace {

// Here the file is written under its final name, with no rename after it. Whatever holds the name
// has to be unlinked first, or the bytes would go through a link or hard link into the victim.
TEST_F(Files, FlushedFileIsMadeAfreshWhateverHoldsItsName) {
  const fs::path file = folder_ / "choice.tmp";
  const fs::path victim = folder_ / "victim";
  struct Case {
    std::string_view name;
    void (*prepare)(const fs::path& file, const fs::path& victim);
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) {}},
      {"leftover", [](const fs::path& at, const fs::path&) { put(at, "half a save"); }},
      {"link", [](const fs::path& at, const fs::path& other) { fs::create_symlink(other, at); }},
      {"hard link",
       [](const fs::path& at, const fs::path& other) { fs::create_hard_link(other, at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(victim, "untouched");
    c.prepare(file, victim);
    const Result<void> written = write_flushed(file, "new", Privacy::Private);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*read_file(file, 100), "new");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(*read_file(victim, 100), "untouched");
    // Frees the name for the next case, whose link could not be made while a file is there.
    fs::remove(file);
  }
  // A folder in the way: refused, and nothing is left behind.
  fs::create_directories(file / "inside");
  EXPECT_FALSE(write_flushed(file, "new", Privacy::Private).has_value());
  // As with the atomic writes, a missing parent folder is not made.
  EXPECT_FALSE(write_flushed(folder_ / "missing" / "x.tmp", "new", Privacy::Shared).has_value());
  // The "choice.tmp" listed here is the folder made above, still in its place.
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"choice.tmp", "victim"}));
}

}  // namespace
}  // namespace morvel_base::files
