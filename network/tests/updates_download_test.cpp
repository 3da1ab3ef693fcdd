#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/sha256.h"
#include "base/src/uuid.h"
#include "network/src/updates.h"
#include "network/tests/update_fixture.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"
#include "test_support/update_server.h"

namespace morvel_network::updates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using morvel_test_support::chunked_answer;
using morvel_test_support::http_answer;

// The name under which the fixture's 0.9.57 release is requested, stored and receipted. It has to
// change together with the version published in the constructor.
constexpr std::string_view kName = "MORVEL_diredadi_0.9.57.zip";

// Makes repeatable test data: the offset i * 31 % 251 runs through 251 values before it repeats,
// and the seed is added to it. With seed 'a' (97), index 9 gives 279 % 251 = 28, so byte 125. Two
// seeds of equal size therefore differ at each index, which gives bodies that match in length but
// not in hash.
std::string bytes_of(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(seed + static_cast<char>(i * 31 % 251));
  }
  return bytes;
}

std::string contents(const fs::path& path) {
  const Result<std::string> read = morvel_base::files::read_file(path, 1 << 26);
  return read.has_value() ? *read : "<none>";
}

// The names in `folder`, sorted.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  // With an error_code the iterator starts at its end when the folder cannot be opened, so a
  // missing folder lists as empty rather than throwing. Subfolders appear by name and are not
  // entered.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Sets both access and modification time to now minus `age`, in whole seconds. Call it after the
// last write to the path, because a write renews the modification time.
void set_age(const fs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
  // AT_SYMLINK_NOFOLLOW dates a link itself, not its target. A failed ASSERT returns from this
  // helper only; the calling test is marked failed but runs on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Publishes one mac release of 300,000 bytes for each test and gives it a target folder of its
// own. The server, its request log and the counting helpers come from the base class, which is
// constructed first and so can be used in this constructor.
class UpdateDownload : public UpdateStandIn {
 protected:
  UpdateDownload() {
    // The size and the seed matter elsewhere: the receipt test spells out 300000, and the "other
    // bytes" case relies on a seed other than 'a'.
    bytes_ = bytes_of(300'000, 'a');
    release_ = server_.publish("diredadi", "mac", "0.9.57", bytes_);
  }

  // Downloads as an installed 0.9.56, one step behind the published 0.9.57. `confirmed_release` is
  // what the user is taken to have agreed to; download() compares it with a freshly fetched index,
  // so a test can pass an outdated or altered one.
  Result<bj::value> fetch(const bj::value& confirmed_release, bool confirmed = true) {
    return download("diredadi", "mac", "0.9.56", confirmed_release, root_.path(), confirmed);
  }

  morvel_test_support::TempFolder root_{"updates-root"};
  std::string bytes_;
  bj::object release_;
};

// Runs the refusals through one loop, from those that need no request to those found during the
// transfer. Each must give its exact message and leave nothing in the folder.
TEST_F(UpdateDownload, EachRefusalLeavesTheFolderAsItWas) {
  const std::string name(kName);
  bj::object as_float = release_;
  // The number stays 300000 but its JSON kind becomes double. The refusal expected below shows
  // that the confirmed release must match in kind as well as in value.
  as_float["size"] = static_cast<double>(bytes_.size());
  struct Case {
    const char* name;
    bool confirmed;
    bj::value confirmed_release;
    std::optional<std::string> file_answer;  // None: the file's true answer.
    std::string expected;
    // 0 means the refusal has to come before the file is asked for; 1 means it follows from the
    // server's answer to that request.
    std::size_t file_requests;
  };
  // A chunked body names no total length in advance, so the surplus byte, number 300,001, has to
  // be noticed while receiving. A body one byte short and a body of the right length with other
  // bytes both end in the same failed check. The "xyz" case goes through http_answer instead and
  // gets its own message about the size. The redirect must count as an unavailable server and not
  // be followed.
  const std::vector<Case> cases = {
      {"unconfirmed", false, release_, std::nullopt, "Bevestig eerst de update-download", 0},
      {"a size confirmed as a float", true, as_float, std::nullopt,
       "De update is gewijzigd sinds de bevestiging. Controleer opnieuw en bevestig de actuele "
       "download.",
       0},
      {"another release", true, bj::value(nullptr), std::nullopt,
       "De update is gewijzigd sinds de bevestiging. Controleer opnieuw en bevestig de actuele "
       "download.",
       0},
      {"a byte more", true, release_, chunked_answer(bytes_ + "x"),
       "Download groter dan verwacht; update niet bewaard", 1},
      {"a byte less", true, release_, chunked_answer(bytes_.substr(1)),
       "Bestandscontrole mislukt; update niet bewaard", 1},
      {"other bytes", true, release_, chunked_answer(bytes_of(bytes_.size(), 'b')),
       "Bestandscontrole mislukt; update niet bewaard", 1},
      {"a length that differs", true, release_, http_answer("200 OK", bytes_ + "xyz"),
       "De ontvangen bestandsgrootte wijkt af; update niet bewaard", 1},
      {"an error status", true, release_, http_answer("503 Service Unavailable", "weg"),
       "Downloadserver tijdelijk niet beschikbaar", 1},
      {"a redirect", true, release_,
       http_answer("302 Found", "", "Location: https://app.morvel.nl/downloads/b.zip\r\n"),
       "Downloadserver tijdelijk niet beschikbaar", 1},
  };
  for (const Case& c : cases) {
    // Starts the case from the published bytes again, before it may set an answer of its own.
    server_.set_file(name, bytes_);
    if (c.file_answer.has_value()) {
      server_.set_file_answer(name, *c.file_answer);
    }
    // The counts below are per case, so the log must be emptied before the download starts.
    stand_in_.clear_requests();
    const Result<bj::value> answer = fetch(c.confirmed_release, c.confirmed);
    // An unexpected success is turned into the word "stored", so error() is not called on a result
    // that has none.
    EXPECT_EQ(answer.has_value() ? "stored" : answer.error(), c.expected) << c.name;
    // Without confirmation nothing is asked at all. With it the index is fetched once, even where
    // the confirmed release is then refused.
    EXPECT_EQ(index_requests(), c.confirmed ? 1u : 0u) << c.name;
    EXPECT_EQ(requests_for("/downloads/" + name), c.file_requests) << c.name;
    EXPECT_EQ(listing(root_.path()), std::set<std::string>{}) << c.name;  // No ".part" left.
  }
  // A file request carries the download's Accept.
  const auto seen = stand_in_.requests();
  // The log was last cleared at the start of the redirect case, so it holds that case's index
  // request followed by its file request; back() is the latter. The ASSERT keeps back() from being
  // called on an empty list.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().accept, "application/octet-stream");

  // When the fresh index has nothing newer, an earlier confirmation counts for nothing.
  server_.set_index(bj::serialize(bj::object{{"schema", 1}, {"releases", bj::array{}}}));
  EXPECT_EQ(fetch(release_).error(), "Er is geen nieuwere update beschikbaar");
}

// Follows a successful download from transfer to receipt, with a body whose length the server does
// not announce.
TEST_F(UpdateDownload, AChunkedBodyIsStoredWithItsReceipt) {
  // A killed download's temporary file goes with the next download.
  const fs::path killed =
      root_.path() / (".morvel-update-" + morvel_base::uuid::new_v4() + ".part");
  // The unnamed stream closes at the end of this statement, so its write is finished before the
  // age is set.
  std::ofstream(killed) << "half";
  set_age(killed, 1h);
  server_.set_file_answer(std::string(kName), chunked_answer(bytes_));
  const Result<bj::value> answer = fetch(release_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const fs::path stored = root_.path() / kName;
  EXPECT_EQ(answer->at("path").as_string(), stored.string());
  EXPECT_EQ(answer->at("alreadyDownloaded"), false);
  EXPECT_EQ(answer->at("version"), "0.9.57");
  EXPECT_EQ(answer->at("size"), bytes_.size());
  // The returned release is the confirmed one plus the path where it was stored, with no other
  // change.
  bj::object returned = release_;
  returned["path"] = stored.string();
  EXPECT_TRUE(morvel_base::json::equal(answer->at("release"), returned));
  EXPECT_EQ(contents(stored), bytes_);
  // Compares the receipts file as text, which fixes the key order (files before schema; name,
  // sha256, size, version) and the absence of spaces, not just the values.
  EXPECT_EQ(contents(root_.path() / kReceiptsFile),
            R"({"files":[{"name":"MORVEL_diredadi_0.9.57.zip","sha256":")" +
                morvel_base::sha256::hex(bytes_) +
                R"(","size":300000,"version":"0.9.57"}],"schema":1})");
  // An exact list: it also shows that the old ".part" is gone and that this transfer left none
  // behind.
  EXPECT_EQ(listing(root_.path()),
            (std::set<std::string>{std::string(kName), std::string(kReceiptsFile)}));
}

// Puts four things in turn at the path where the download should land: a foreign file, a
// directory, a named pipe and the release itself. The first three must be refused and left in
// place; the last counts as already downloaded.
TEST_F(UpdateDownload, AFileOfTheNameIsNeverOverwritten) {
  const fs::path stored = root_.path() / kName;
  // Another file of the name stays byte for byte.
  std::ofstream(stored) << "mijn eigen bestand";
  stand_in_.clear_requests();
  EXPECT_EQ(fetch(release_).error(),
            "Er staat al een bestand met deze naam maar de controle klopt niet. Hernoem of "
            "verplaats het zelf; het is niet overschreven.");
  EXPECT_EQ(contents(stored), "mijn eigen bestand");
  // The single request is the index. The file on disk settles the matter before any transfer
  // starts.
  EXPECT_EQ(stand_in_.requests().size(), 1u);
  fs::remove(stored);
  fs::create_directory(stored);
  EXPECT_FALSE(fetch(release_).has_value());
  EXPECT_TRUE(fs::is_directory(stored));
  // remove() takes away a directory only when it is empty, so this also depends on the refused
  // download having put nothing inside.
  fs::remove(stored);
  // A named pipe of the name is refused at once, never waited on.
  ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here. A
  // download that simply opened the path would hang the test.
  EXPECT_EQ(fetch(release_).error(),
            "Er staat al een bestand met deze naam maar de controle klopt niet. Hernoem of "
            "verplaats het zelf; het is niet overschreven.");
  EXPECT_EQ(fs::symlink_status(stored).type(), fs::file_type::fifo);
  fs::remove(stored);

  // The release itself in place: only the index is asked, and no receipt is written.
  std::ofstream(stored, std::ios::binary) << bytes_;
  stand_in_.clear_requests();
  const Result<bj::value> answer = fetch(release_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("alreadyDownloaded"), true);
  EXPECT_EQ(stand_in_.requests().size(), 1u);
  EXPECT_EQ(index_requests(), 1u);
  // The exact list shows that no receipts file was made for a download that was already there.
  EXPECT_EQ(listing(root_.path()), std::set<std::string>{std::string(kName)});
}

// An old download is removed only if a receipt vouches for it and its contents still match that
// receipt. The three zips on disk cover a match, a mismatch and no receipt at all.
TEST_F(UpdateDownload, OldReceiptedDownloadsThatStillMatchArePruned) {
  const fs::path root = root_.path();
  const std::string old_bytes = bytes_of(5000, 'o');
  const std::string changed_bytes = bytes_of(6000, 'c');
  // Builds a receipt from bytes that need not be those on disk, which is how a mismatch is made.
  // The version is "0.9.1" throughout; the entries are told apart by name.
  const auto receipt = [](std::string_view name, const std::string& bytes) {
    return bj::object{{"name", name},
                      {"sha256", morvel_base::sha256::hex(bytes)},
                      {"size", bytes.size()},
                      {"version", "0.9.1"}};
  };
  std::ofstream(root / "MORVEL_diredadi_0.9.1.zip", std::ios::binary) << old_bytes;
  std::ofstream(root / "MORVEL_diredadi_0.9.2.zip", std::ios::binary) << "veranderd";
  std::ofstream(root / "MORVEL_diredadi_0.9.3.zip", std::ios::binary) << "zonder bewijs";
  // An outdated receipt under the name of the download about to be made, to see that it is
  // replaced and not kept beside the new one.
  bj::object stale_self = receipt(kName, "verouderd");
  // Of these six, 0.9.1 matches its file, while 0.9.2 records 6000 bytes against the 9 on disk.
  // The 0.8.0 entry has no sha256 or version.
  const bj::array files{receipt("MORVEL_diredadi_0.9.1.zip", old_bytes),
                        receipt("MORVEL_diredadi_0.9.2.zip", changed_bytes),
                        receipt("MORVEL_diredadi_0.9.0.zip", changed_bytes),  // Gone.
                        receipt("MORVEL_sorvane_1.0.0.zip", old_bytes),       // Another app's.
                        bj::object{{"name", "MORVEL_diredadi_0.8.0.zip"}, {"size", 0}},
                        stale_self};
  ASSERT_TRUE(morvel_base::files::write_atomically(
                  root / kReceiptsFile, bj::serialize(bj::object{{"schema", 1}, {"files", files}}),
                  morvel_base::files::Privacy::Shared)
                  .has_value());
  for (const char* name :
       {"MORVEL_diredadi_0.9.1.zip", "MORVEL_diredadi_0.9.2.zip", "MORVEL_diredadi_0.9.3.zip"}) {
    // All three get the same age, so the receipts and the contents alone decide which of them
    // goes.
    set_age(root / name, 31 * 24h);
  }

  const Result<bj::value> answer = fetch(release_);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(listing(root),
            (std::set<std::string>{"MORVEL_diredadi_0.9.2.zip", "MORVEL_diredadi_0.9.3.zip",
                                   std::string(kName), std::string(kReceiptsFile)}));
  std::vector<std::string> names;
  for (const bj::object& entry : receipt_entries(root, "diredadi")) {
    names.push_back(std::string(entry.at("name").as_string()));
  }
  // The receipt of 0.9.1 went with its file. Those of 0.9.2 and of the vanished 0.9.0 stay, the
  // incomplete and the other app's entry are not returned, and the new download appears once, at
  // the end.
  EXPECT_EQ(names, (std::vector<std::string>{"MORVEL_diredadi_0.9.2.zip",
                                             "MORVEL_diredadi_0.9.0.zip", std::string(kName)}));
}

// Holds one download in the middle of its transfer and checks that another into the same folder
// sends nothing until the first is done.
TEST_F(UpdateDownload, TwoDownloadsIntoOneFolderRunOneAfterTheOther) {
  // The first download stalls in its transfer until the test lets it go; meanwhile a second
  // one, of a newer release, is pointed at another stand-in of the update server.
  std::promise<void> stalled;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  int seen = 0;
  stand_in_.set_on_request([&] {
    // Only the second request signals and blocks. A promise can be fulfilled once, so the test for
    // exactly 2 also keeps a later request from calling set_value() again, which would throw.
    if (++seen == 2) {  // The index, then the file.
      stalled.set_value();
      released.wait();
    }
  });
  std::future<Result<bj::value>> first =
      std::async(std::launch::async, [this] { return fetch(release_); });
  // From here the first download has sent both its requests, so changing the environment below no
  // longer decides where they go.
  stalled.get_future().wait();

  const morvel_test_support::TempFolder other_folder("updates-other");
  morvel_test_support::HttpsStandIn other(other_folder.path());
  morvel_test_support::UpdateServer other_server(other);
  const bj::object newer = other_server.publish("diredadi", "mac", "0.9.58", bytes_of(1000, 'n'));
  // Declared after `newer` and `other`: if an ASSERT leaves the test early, this future is
  // destroyed first, and the destructor of a std::async future waits for its task, which still
  // uses both.
  std::future<Result<bj::value>> second;
  {
    // Environment variables belong to the whole process and the second download may read them only
    // after its wait, so the block has to last until second.get() has returned.
    const morvel_test_support::ScopedEnv port(kServicePortVariable, std::to_string(other.port()));
    const morvel_test_support::ScopedEnv ca(kServiceCaFileVariable, other.ca_file().string());
    second = std::async(std::launch::async, [this, &newer] { return fetch(newer); });
    // The second waits for the first before it asks anything.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(other.requests().empty());
    // Must come before first.get(), since the first download cannot finish while its request
    // handler waits.
    go.set_value();
    const Result<bj::value> first_answer = first.get();
    ASSERT_TRUE(first_answer.has_value()) << first_answer.error();
    const Result<bj::value> second_answer = second.get();
    ASSERT_TRUE(second_answer.has_value()) << second_answer.error();
  }
  std::vector<std::string> names;
  for (const bj::object& entry : receipt_entries(root_.path(), "diredadi")) {
    names.push_back(std::string(entry.at("name").as_string()));
  }
  // Both receipts are there, in order of completion: the second download read the file after the
  // first had written it, so neither entry was lost.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kName), "MORVEL_diredadi_0.9.58.zip"}));
}

// Checks how the receipts file is read and replaced, then the rules for which names and places
// count as managed.
TEST_F(UpdateDownload, TheReceiptsFileIsReplacedWhole) {
  const fs::path root = root_.path();
  std::ofstream(root / kReceiptsFile) << R"({"schema":1,"files":[)";  // A crash's leftover.
  // Truncated JSON reads as no receipts rather than as an error, so a broken file does not block
  // later downloads.
  EXPECT_TRUE(receipt_entries(root, "diredadi").empty());
  const bj::object entry{
      {"name", kName}, {"sha256", std::string(64, 'A')}, {"size", 7}, {"version", nullptr}};
  ASSERT_TRUE(save_receipt(root, {entry}).has_value());
  EXPECT_EQ(contents(root / kReceiptsFile),
            R"({"files":[{"name":"MORVEL_diredadi_0.9.57.zip","sha256":")" + std::string(64, 'A') +
                R"(","size":7,"version":null}],"schema":1})");
  // Written through a fresh file renamed into place: a link there is replaced, not followed.
  fs::remove(root / kReceiptsFile);
  std::ofstream(root / "elders.json") << "blijft";
  fs::create_symlink(root / "elders.json", root / kReceiptsFile);
  ASSERT_TRUE(save_receipt(root, {entry}).has_value());
  // Had the write followed the link, this text would have been replaced by the receipts.
  EXPECT_EQ(contents(root / "elders.json"), "blijft");
  EXPECT_FALSE(fs::is_symlink(root / kReceiptsFile));
  EXPECT_EQ(receipt_entries(root, "diredadi").size(), 1u);
  EXPECT_TRUE(receipt_entries(root, "sorvane").empty());

  EXPECT_EQ(record_owned_download(root, "diredadi", root / "update.apk", release_).error(),
            "Updatebestand buiten de beheerde downloadmap");
  // The part after the app's prefix need not be a version: "x" passes. The refusals below come
  // from the .apk extension, a backslash in the name and another app's prefix.
  EXPECT_TRUE(managed_name("diredadi", "MORVEL_diredadi_x.exe"));
  EXPECT_FALSE(managed_name("diredadi", "MORVEL_diredadi_x.apk"));
  EXPECT_FALSE(managed_name("diredadi", "MORVEL_diredadi_a\\b.zip"));
  EXPECT_FALSE(managed_name("diredadi", "MORVEL_sorvane_x.zip"));
}

// A new Android download leaves two earlier ones in place and removes older ones, but must not
// touch folders that merely resemble a download.
TEST_F(UpdateDownload, AndroidKeepsTheNewestTwoEarlierFolders) {
  const fs::path root = root_.path();
  const std::string apk = bytes_of(4000, 'p');
  bj::object android = server_.publish("diredadi", "android", "0.9.57", apk, "diredadi.apk");
  android["packageName"] = "nl.morvel.diredadi";
  android["versionCode"] = 957;
  android["minSdk"] = 26;
  android["abis"] = bj::array{"arm64-v8a"};
  // The fields added above must be in the index too. Otherwise the confirmed release would differ
  // from the fetched one and be refused as changed.
  server_.set_index(bj::serialize(bj::object{{"schema", 1}, {"releases", bj::array{android}}}));
  // Four earlier downloads, a day apart, and three folders that are not downloads.
  std::vector<fs::path> earlier;
  for (int day = 4; day >= 1; --day) {
    const fs::path folder = root / ("update-" + morvel_base::uuid::new_v4());
    fs::create_directory(folder);
    std::ofstream(folder / "update.apk") << "oud";
    // Dated after the APK is written, because creating an entry renews the folder's modification
    // time. earlier[0] ends up four days old and earlier[3] one day.
    set_age(folder, day * 24h);
    earlier.push_back(folder);
  }
  // Each fails in one way: the APK in `linked` is a symbolic link, `crowded` holds a second file,
  // and the name of `misnamed` does not end in a UUID.
  const fs::path linked = root / ("update-" + morvel_base::uuid::new_v4());
  const fs::path crowded = root / ("update-" + morvel_base::uuid::new_v4());
  const fs::path misnamed = root / "update-niet-een-uuid";
  for (const fs::path& folder : {linked, crowded, misnamed}) {
    fs::create_directory(folder);
    set_age(folder, 30 * 24h);
  }
  std::ofstream(root / "elders.apk") << "niet van ons";
  fs::create_symlink(root / "elders.apk", linked / "update.apk");
  std::ofstream(crowded / "update.apk") << "oud";
  std::ofstream(crowded / "notities.txt") << "mijn";
  std::ofstream(misnamed / "update.apk") << "oud";

  const Result<bj::value> answer = download("diredadi", "android", "0.9.56", android, root, true);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->at("alreadyDownloaded"), false);
  const fs::path stored = answer->at("path").as_string().c_str();
  EXPECT_EQ(stored.filename(), "update.apk");
  EXPECT_EQ(contents(stored), apk);
  // With four earlier folders and two kept, those of four and three days go and those of two days
  // and one day stay.
  EXPECT_FALSE(fs::exists(earlier[0]));
  EXPECT_FALSE(fs::exists(earlier[1]));
  EXPECT_TRUE(fs::exists(earlier[2] / "update.apk"));
  EXPECT_TRUE(fs::exists(earlier[3] / "update.apk"));
  EXPECT_TRUE(fs::is_symlink(linked / "update.apk"));
  EXPECT_EQ(contents(root / "elders.apk"), "niet van ons");
  EXPECT_TRUE(fs::exists(crowded / "update.apk"));
  EXPECT_TRUE(fs::exists(misnamed / "update.apk"));
  EXPECT_FALSE(fs::exists(root / kReceiptsFile));  // Android keeps no receipts.
  // A second download gets a folder of its own; the one before it stays.
  const Result<bj::value> again = download("diredadi", "android", "0.9.56", android, root, true);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->at("alreadyDownloaded"), false);
  // The first download is now the newest of the earlier folders, so it falls within the two that
  // are kept.
  EXPECT_TRUE(fs::exists(stored));
}

}  // namespace
}  // namespace morvel_network::updates
