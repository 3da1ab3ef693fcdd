// The relay's store: the load table (the file untouched on every refusal), the written bytes
// and mode, the order of eviction, the full queue, and the small checks of service answers.
#include "duvo/src/web_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/clock.h"
#include "base/src/files.h"
#include "base/src/sha256.h"
#include "duvo/src/web.h"
#include "test_support/temp_folder.h"

namespace morvel_duvo::web {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_test_support::TempFolder;

// Two digits and 62 letters make the 64 lower-case hex characters of a key: 3 gives "03aa...".
// Keep n within 0 to 99, as 100 would make 65 characters. The leading zero makes text order equal
// to number order, which the eviction test relies on.
std::string key_of(int n) {
  char text[24];
  std::snprintf(text, sizeof text, "%02d", n);
  return std::string(text) + std::string(62, 'a');
}
// Eight digits and the fixed tail make a 36-character id, so 99 gives "00000099-d9cb-...".
std::string conversation_of(int n) {
  char text[24];
  std::snprintf(text, sizeof text, "%08d", n);
  return std::string(text) + "-d9cb-469f-a165-70867728950e";
}

// Builds a store of any size, also beyond the limits, for the tests to write out with store_text.
Store records(int count, int deleted = 0) {
  Store store;
  for (int i = 0; i < count; ++i) {
    // last_used runs 100, 101, 102, 100, ... so that many records tie. There is no issuer and no
    // known expiry, so no sweep takes these records.
    store.records[key_of(i)] =
        Record{conversation_of(i), 10, 100u + static_cast<unsigned>(i % 3), std::nullopt, 0};
  }
  for (int i = 0; i < deleted; ++i) {
    // The remainder keeps the key at two digits: entry 99 uses key 00 again. Conversations start
    // at 500, clear of those in the records.
    store.deleted.push_back(Deleted{key_of(i % 99), conversation_of(500 + i)});
  }
  return store;
}

// Always fails, so a relay in these tests has no service to send deletions to and a queue stays as
// it was written.
TargetProvider no_target() {
  return [] { return Result<Target>(morvel_base::Error("Geen doel")); };
}

std::string file_of(const fs::path& path) {
  return morvel_base::files::read_file(path, 1 << 20).value();
}

// Each row is written to a folder of its own and loaded by a new relay. Both a refusal and a load
// must leave the bytes as they were.
TEST(DuvoWebStore, LoadTableLeavesTheFileUntouched) {
  const std::string record_key = std::string(64, 'b');
  const auto document = [&](std::string_view record) {
    return R"({"records":{")" + record_key + R"(":)" + std::string(record) + R"(},"deleted":[]})";
  };
  // The conversation id is in upper case on purpose: that loads, while an upper-case key or issuer
  // hash is refused.
  const std::string good_record =
      R"({"conversation":"0F8FAD5B-D9CB-469F-A165-70867728950E","created_at":1,"last_used":2})";
  // Padding inside the document reaches an exact size.
  const auto padded = [&](std::size_t size) {
    std::string text = document(good_record);
    // The spaces go in before the closing brace, where JSON allows them, so only the size can
    // cause a refusal. The wanted size must be at least the document's own, or the unsigned
    // subtraction wraps.
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;  // Empty: it loads.
  };
  // Three kinds of refusal: too large; "beschadigd" for text that does not parse, names a key
  // twice or lacks a required field; "ongeldig" for a readable document whose values or counts
  // break a rule. The counts are tested on both sides of the limit: 32 records and 128 deletions
  // load, 33 or 129 do not.
  const Case cases[] = {
      {"exactly the limit", padded(kMaxStoreBytes), ""},
      {"one byte more", padded(kMaxStoreBytes + 1), "Duvo-webopslag te groot"},
      {"far more", padded(kMaxStoreBytes * 2), "Duvo-webopslag te groot"},
      {"trailing text", document(good_record) + "x",
       "Duvo-webopslag beschadigd; origineel bewaard"},
      {"no last_used",
       document(R"({"conversation":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at":1})"),
       "Duvo-webopslag beschadigd; origineel bewaard"},
      {"a key twice", R"({"records":{},"records":{},"deleted":[]})",
       "Duvo-webopslag beschadigd; origineel bewaard"},
      {"upper-case key",
       R"({"records":{")" + std::string(64, 'B') + R"(":)" + good_record + R"(},"deleted":[]})",
       "Duvo-webopslag ongeldig; origineel bewaard"},
      {"upper-case issuer hash",
       document(R"({"conversation":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at":1,)"
                R"("last_used":2,"issuer_hash":")" +
                std::string(64, 'C') + R"("})"),
       "Duvo-webopslag ongeldig; origineel bewaard"},
      {"null issuer hash",
       document(R"({"conversation":"0f8fad5b-d9cb-469f-a165-70867728950e","created_at":1,)"
                R"("last_used":2,"issuer_hash":null})"),
       ""},
      {"32 and 128", store_text(records(32, 128)), ""},
      {"33 records", store_text(records(33)), "Duvo-webopslag ongeldig; origineel bewaard"},
      {"129 deletions", store_text(records(1, 129)), "Duvo-webopslag ongeldig; origineel bewaard"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const TempFolder folder("duvo-store");
    const fs::path path = folder.path() / kStoreFile;
    // Binary mode keeps the size exact, which the rows around the limit depend on.
    std::ofstream(path, std::ios::binary) << row.text;
    const auto relay = Relay::create(folder.path(), "setlist", no_target());
    if (row.refusal.empty()) {
      EXPECT_TRUE(relay.has_value()) << relay.error();
    } else {
      ASSERT_FALSE(relay.has_value());
      EXPECT_EQ(relay.error(), row.refusal);
    }
    // Holds for rows that load too: none of their records has a known expiry, so the sweep at
    // creation has nothing to rewrite.
    EXPECT_EQ(file_of(path), row.text);
  }
}

TEST(DuvoWebStore, OnlyAMissingFileIsAnEmptyStore) {
  const TempFolder folder("duvo-store");
  {
    const auto relay = Relay::create(folder.path(), "setlist", no_target());
    ASSERT_TRUE(relay.has_value());
    EXPECT_FALSE(fs::exists(folder.path() / kStoreFile));  // Nothing written yet.
    // An unknown key gives the error alternative with expired set, the same sign a browser gets
    // for a conversation that is gone.
    const auto none = (*relay)->conversation(std::string(64, 'a'));
    ASSERT_EQ(none.index(), 1u);
    EXPECT_EQ(std::get<1>(none).at("expired"), true);
  }
  // A store that is there but cannot be read, and one in a "folder" that is a file.
  fs::create_directory(folder.path() / kStoreFile);
  // A directory now has the store's name. Taking it for a missing file would start an empty store
  // over something that exists.
  const auto unreadable = Relay::create(folder.path(), "setlist", no_target());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "Duvo-webopslag niet leesbaar");
  std::ofstream(folder.path() / "file") << "x";
  // A path beneath a regular file fails with another error than a missing file does, and must not
  // count as an empty store either.
  const auto beneath = Relay::create(folder.path() / "file", "setlist", no_target());
  ASSERT_FALSE(beneath.has_value());
  EXPECT_EQ(beneath.error(), "Duvo-webopslag niet leesbaar");
  EXPECT_EQ(file_of(folder.path() / "file"), "x");
  // The service name is compared with its case: "Setlist" is not "setlist".
  const auto other = Relay::create(folder.path() / "elders", "Setlist", no_target());
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "Onbekende webdienst");
}

TEST(DuvoWebStore, WrittenBytesAndMode) {
  const TempFolder folder("duvo-store");
  // The fixed clock makes created_at and last_used predictable, so the file can be compared byte
  // for byte.
  const morvel_base::clock::ScopedWallClock wall{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  const auto relay = Relay::create(folder.path(), "setlist", no_target());
  ASSERT_TRUE(relay.has_value());
  const std::string key = client_key("uitgever", "koppeling-1");
  // The zero bytes keep the parts apart: without them "ab" with "c" and "a" with "bc" would give
  // one key. They are added as characters, because a string literal would end at the zero.
  EXPECT_EQ(key, morvel_base::sha256::hex(std::string(kClientKeyLabel) + '\0' + "uitgever" + '\0' +
                                          "koppeling-1"));
  ASSERT_TRUE((*relay)
                  ->store_conversation(key, "0f8fad5b-d9cb-469f-a165-70867728950e", "uitgever",
                                       1'800'000'000)
                  .has_value());
  const fs::path path = folder.path() / kStoreFile;
  // Field order and the absence of spaces are part of the check. The issuer is stored as its hash,
  // not as its name.
  EXPECT_EQ(file_of(path), R"({"records":{")" + key +
                               R"(":{"conversation":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                               R"("created_at":1700000000,"last_used":1700000000,"issuer_hash":")" +
                               morvel_base::sha256::hex("uitgever") +
                               R"(","grant_expires":1800000000}},"deleted":[]})");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask leaves the permission bits: the owner reads and writes, nobody else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A forget of a key without a record rewrites the same bytes.
  const std::string before = file_of(path);
  ASSERT_TRUE((*relay)->forget(std::string(64, 'f')).has_value());
  EXPECT_EQ(file_of(path), before);
  ASSERT_TRUE((*relay)->forget(key).has_value());
  // Forgetting moves the record to the deletion queue, which keeps just the key and the
  // conversation for the later DELETE.
  EXPECT_EQ(file_of(path), R"({"records":{},"deleted":[{"key":")" + key +
                               R"(","conversation":"0f8fad5b-d9cb-469f-a165-70867728950e"}]})");
}

// Each failure of a write names its stage, and nothing else changes.
TEST(DuvoWebStore, AWriteThatFailsSaysWhetherItsTemporaryFileOpened) {
  const TempFolder folder("duvo-store-write");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;  // Given the store's folder.
    std::string sentence;
  };
  // The first two rows stop the temporary file from opening. In the third it opens, but cannot
  // take the place of a directory; the inner "in" keeps that directory from being empty, since an
  // empty one might be replaced.
  const std::vector<Case> cases = {
      {"no folder", [](const fs::path& at) { fs::remove_all(at); },
       "Duvo-webopslag niet beschikbaar"},
      {"a folder holds the temporary name",
       [](const fs::path& at) { fs::create_directories(at / "duvo-web.new" / "in"); },
       "Duvo-webopslag niet beschikbaar"},
      {"a folder holds the store's name",
       [](const fs::path& at) { fs::create_directories(at / kStoreFile / "in"); },
       "Duvo-webopslag niet bewaard"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder per case, so that what one leaves behind does not disturb the next.
    const fs::path at = folder.path() / std::to_string(n++);
    fs::create_directories(at);
    c.prepare(at);
    const Result<void> written = write(at / kStoreFile, records(2));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.sentence);
    // Asks for a regular file and not for mere existence, because the last case leaves a directory
    // under this name.
    EXPECT_FALSE(fs::is_regular_file(at / kStoreFile));
  }
}

TEST(DuvoWebStore, EvictionOrderAndAFullQueue) {
  const TempFolder folder("duvo-store");
  const fs::path path = folder.path() / kStoreFile;
  // last_used cycles 100, 101, 102: keys 00, 03, 06, ... share the oldest; 00 is the smallest.
  std::ofstream(path) << store_text(records(32));
  const auto relay = Relay::create(folder.path(), "setlist", no_target());
  ASSERT_TRUE(relay.has_value());
  // A 33rd record does not fit, so one has to go: the lowest last_used first, and the smallest key
  // among equals. That is 00, and the count stays at 32.
  ASSERT_TRUE(
      (*relay)->store_conversation(std::string(64, 'e'), conversation_of(99), "u", 0).has_value());
  Store stored = read_store(file_of(path)).value();
  EXPECT_EQ(stored.records.size(), 32u);
  ASSERT_EQ(stored.deleted.size(), 1u);
  EXPECT_EQ(stored.deleted.back().key, key_of(0));
  // Evicts once more without adding a record: 03 is now the smallest key with last_used 100, and
  // 31 remain.
  ASSERT_TRUE((*relay)->make_room().has_value());
  stored = read_store(file_of(path)).value();
  ASSERT_EQ(stored.deleted.size(), 2u);
  EXPECT_EQ(stored.deleted.front().key, key_of(3));  // Made room in front.
  EXPECT_EQ(stored.records.size(), 31u);

  // 32 records and 128 queued: nothing can be evicted or forgotten.
  std::ofstream(path, std::ios::trunc) << store_text(records(32, 128));
  // A new relay, so that the rewritten file is what gets loaded.
  const auto full = Relay::create(folder.path(), "setlist", no_target());
  ASSERT_TRUE(full.has_value());
  const std::string before = file_of(path);
  // Storing would evict a record into the queue, which already holds its 128. The call is refused
  // as a whole, so no conversation drops out without a deletion queued for it.
  const auto refused =
      (*full)->store_conversation(std::string(64, 'e'), conversation_of(99), "u", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Duvo-onderhoud wacht op internet");
  // Forgetting needs a free place in the queue as well, so it meets the same refusal.
  const auto forget = (*full)->forget(key_of(1));
  ASSERT_FALSE(forget.has_value());
  EXPECT_EQ(forget.error(), "Duvo-onderhoud wacht op internet");
  EXPECT_EQ(file_of(path), before);
}

TEST(DuvoWebStore, ServiceAnswerChecks) {
  struct Case {
    const char* answer;
    bool gone;
  };
  // Only the integers 404 and 410 count as a status that means gone; the text "404" and the
  // fraction 404.0 do not. A flag has to be true, and an answer that is no object is never gone.
  const Case cases[] = {
      {R"({"status":410})", true},
      {R"({"status":404})", true},
      {R"({"outdated":true})", true},
      {R"({"expired":true})", true},
      {R"({"status":"404"})", false},
      {R"({"status":404.0})", false},
      {R"({"expired":false,"status":500})", false},
      {R"([404])", false},
  };
  for (const Case& row : cases) {
    EXPECT_EQ(expired(bj::parse(row.answer)), row.gone) << row.answer;
  }
  // The list names what is allowed, not what is required: an empty object passes, an unlisted key
  // fails, and so does anything but an object.
  EXPECT_TRUE(keys(bj::object(), {"a"}));
  EXPECT_TRUE(keys(bj::parse(R"({"a":1})"), {"a", "b"}));
  EXPECT_FALSE(keys(bj::parse(R"({"c":1})"), {"a", "b"}));
  EXPECT_FALSE(keys(bj::array(), {"a"}));

  const TempFolder folder("duvo-store");
  const auto relay = Relay::create(folder.path(), "setlist", no_target());
  ASSERT_TRUE(relay.has_value());
  EXPECT_TRUE(
      (*relay)->remember_protocol("o", "b", bj::parse(R"({"channel":"web","role":"member"})")));
  EXPECT_TRUE((*relay)->protocol_fresh("o", "b"));
  // Freshness belongs to the exact pair of arguments; another second one has to be checked anew.
  EXPECT_FALSE((*relay)->protocol_fresh("o", "c"));
  // An answer with the wrong role is refused and also ends the freshness the same pair had gained
  // before.
  EXPECT_FALSE(
      (*relay)->remember_protocol("o", "b", bj::parse(R"({"channel":"web","role":"admin"})")));
  EXPECT_FALSE((*relay)->protocol_fresh("o", "b"));
}

}  // namespace
}  // namespace morvel_duvo::web
