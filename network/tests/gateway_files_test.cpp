// The gateway's files: settings, the band of peer.json, save, and the usage meter.
#include "network/src/gateway_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/sha256.h"
#include "network/src/gateway_meter.h"
#include "network/src/network_state.h"
#include "network/tests/gateway_fixture.h"
#include "test_support/temp_folder.h"

namespace morvel_network::gateway {
namespace {

namespace fs = std::filesystem;
using morvel_test_support::TempFolder;
using testing::key_text;
using testing::write_band;

// The bound of 1 << 20, or 1,048,576 bytes, lies far above the largest file written here, 65,537
// bytes.
std::string read(const fs::path& path) {
  return morvel_base::files::read_file(path, 1 << 20).value();
}

// Replaces what the file held; the stream closes at the end of the statement, so the code under
// test reads the full text.
void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

// `text` with spaces after it up to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // resize would cut a text longer than `size`, so callers pass at least its length. Spaces after
  // a JSON value change nothing but the size.
  text.resize(size, ' ');
  return text;
}

TEST(GatewaySettings, ReadsTheTwoKeysAsObjectOrArrayAndRefusesTheRest) {
  const TempFolder dir("gateway");
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string text;
    std::string sentence;  // Empty: read.
  };
  // The object may have its keys in either order; the array goes by position, enabled and then id.
  // At 1024 bytes a file is read, at 1025 the size is refused. An extra, missing, repeated or
  // wrongly typed key counts as damaged, just like broken JSON, while a sound object whose id is
  // no UUID gets a sentence of its own.
  const Case cases[] = {
      {R"({"enabled":false,"id":")" + id + R"("})", ""},
      {R"([true,")" + id + R"("])", ""},
      {padded(R"({"id":")" + id + R"(","enabled":false})", 1024), ""},
      {padded(R"({"enabled":false,"id":")" + id + R"("})", 1025), "Bruginstellingen te groot"},
      {R"({"enabled":false,"id":")" + id + R"(","extra":1})", "Bruginstellingen beschadigd"},
      {R"({"enabled":false})", "Bruginstellingen beschadigd"},
      {R"({"enabled":"no","id":")" + id + R"("})", "Bruginstellingen beschadigd"},
      {R"({"enabled":false,"enabled":false,"id":")" + id + R"("})", "Bruginstellingen beschadigd"},
      {"{", "Bruginstellingen beschadigd"},
      {R"({"enabled":false,"id":"geen-uuid"})", "Brugidentiteit ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(dir.path() / "gateway.json", c.text);
    // Two layers: the Result carries a failure, the optional inside it tells whether there was a
    // file.
    const auto settings = read_settings(dir.path());
    if (c.sentence.empty()) {
      ASSERT_TRUE(settings.has_value()) << settings.error();
      ASSERT_TRUE(settings->has_value());
      EXPECT_EQ((*settings)->id, id);
    } else {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error(), c.sentence);
    }
    EXPECT_EQ(read(dir.path() / "gateway.json"), c.text);  // Never repaired.
  }
  // A missing file is a success without settings, whereas something unreadable at that place, here
  // a directory, is an error. Callers can tell a first start from a broken one.
  fs::remove(dir.path() / "gateway.json");
  EXPECT_FALSE(read_settings(dir.path()).value().has_value());
  fs::create_directory(dir.path() / "gateway.json");
  EXPECT_EQ(read_settings(dir.path()).error(), "Bruginstellingen niet leesbaar");
}

TEST(GatewaySettings, TextsAreCompactInTheirOrder) {
  // The texts are compared byte for byte, so the key order and the absence of spaces are fixed
  // too.
  EXPECT_EQ(settings_text({false, "abc"}), R"({"enabled":false,"id":"abc"})");
  EXPECT_EQ(endpoint_text("ff", 40000), R"({"password":"ff","port":40000})");
}

TEST(GatewayBand, ComesFromAValidKeyOfPeerJsonOnly) {
  const TempFolder dir("gateway");
  EXPECT_FALSE(band_from_file(dir.path()).has_value());

  write_band(dir.path(), key_text('a'));
  const std::optional<Band> small = band_from_file(dir.path());
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->name, "De Band");
  // Two hex digits make one byte, so a key text of only "a" gives 0xaa.
  EXPECT_EQ(small->key[0], 0xaa);
  // The group is the SHA-256, in hex, of a fixed prefix and the key text, so it can be worked out
  // from the key alone.
  EXPECT_EQ(small->group, morvel_base::sha256::hex("morvel-gateway-1:" + key_text('a')));
  write_band(dir.path(), key_text('A'));
  const std::optional<Band> capital = band_from_file(dir.path());
  ASSERT_TRUE(capital.has_value());
  // Both spellings decode to the same bytes; only the group, which hashes the text, tells them
  // apart.
  EXPECT_EQ(capital->key, small->key);
  EXPECT_NE(capital->group, small->group);  // The key text as stored, letter case and all.

  const std::string good = key_text('1');
  struct Case {
    std::string text;
    std::optional<std::string> name;  // None: no band.
  };
  const std::string long_name(41, 'x');
  // A key that is too short, has a "g" or is a number gives no band, and neither does unclosed
  // JSON. The name is more lenient: missing or not a text, it becomes "Bandbrug", and 41 letters
  // are cut to 40. The row of "ë", two bytes each in UTF-8, comes back longer than 40 bytes, so
  // the limit does not count bytes.
  const Case cases[] = {
      {R"({"key":")" + std::string(64, '0') + R"("})", std::nullopt},
      {R"({"key":")" + good.substr(1) + R"("})", std::nullopt},
      {R"({"key":")" + good.substr(1) + R"(g"})", std::nullopt},
      {R"({"key":12})", std::nullopt},
      {R"({"key":")" + good + R"(")", std::nullopt},
      {R"({"key":")" + good + R"("})", "Bandbrug"},
      {R"({"key":")" + good + R"(","name":7})", "Bandbrug"},
      {R"({"key":")" + good + R"(","name":""})", ""},
      {R"({"key":")" + good + R"(","name":")" + long_name + R"("})", std::string(40, 'x')},
      {R"({"key":")" + good + R"(","name":"ëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëë"})",
       "ëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëëë"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(dir.path() / "peer.json", c.text);
    const std::optional<Band> band = band_from_file(dir.path());
    // Stops the test on a mismatch, so that c.name is known to hold a value when it is read below.
    ASSERT_EQ(band.has_value(), c.name.has_value());
    if (band.has_value()) {
      EXPECT_EQ(band->name, *c.name);
    }
  }
  // The size limit: 65,536 bytes are read, one more is not.
  const std::string largest = padded(R"({"key":")" + good + R"("})", 65'536);
  write(dir.path() / "peer.json", largest);
  EXPECT_TRUE(band_from_file(dir.path()).has_value());
  write(dir.path() / "peer.json", largest + " ");
  EXPECT_FALSE(band_from_file(dir.path()).has_value());
}

TEST(GatewaySave, WritesPrivatelyThroughAFreshTemporaryFile) {
  const TempFolder dir("gateway");
  const fs::path target = dir.path() / "sub" / "gateway-client.json";
  fs::create_directories(target.parent_path());
  // A leftover temporary file of a wider mode must not pass its mode on.
  write(dir.path() / "sub" / "gateway-client.new", "old");
  // Mode 0777 on the leftover: if save wrote into this file instead of a fresh one, the target
  // would end up with these rights.
  fs::permissions(dir.path() / "sub" / "gateway-client.new", fs::perms::all);
  ASSERT_TRUE(save(target, "{}").has_value());
  EXPECT_EQ(read(target), "{}");
  // The mask keeps the nine permission bits, and of those only read and write for the owner may be
  // set.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "gateway-client.new"));

  // Neither "new" nor "folder" exists yet; save makes the missing folders itself.
  ASSERT_TRUE(save(dir.path() / "new" / "folder" / "gateway.json", "x").has_value());
  // A bare file name has no parent folder, which save refuses.
  EXPECT_EQ(save("gateway.json", "x").error(), "Appopslag ontbreekt");
  // A plain file stands where the folder should be, so the folder cannot be made. That is a
  // different sentence from the next case, where the folder is fine but a directory occupies the
  // target's own name.
  write(dir.path() / "file", "");
  EXPECT_EQ(save(dir.path() / "file" / "gateway.json", "x").error(), "Appopslag niet beschikbaar");
  fs::create_directory(dir.path() / "gateway-meter.json");
  EXPECT_EQ(save(dir.path() / "gateway-meter.json", "x").error(),
            "Bruginstellingen niet schrijfbaar");
}

TEST(GatewayMeter, CountsPerDayWithTheHourlyRuleAndAShortLog) {
  Meter meter;
  const std::uint64_t day = 20'000;
  // One hour after midnight UTC on day 20,000. Starting exactly on the hour lets the offsets below
  // stay within it, up to at + 3,599, or step into the next.
  const std::uint64_t at = day * 86'400 + 3'600;
  meter.add("a", 10, 20, at);
  meter.add("b", 1, 2, at + 5);
  EXPECT_EQ(meter.requests, 2u);
  EXPECT_EQ(meter.up, 11u);
  EXPECT_EQ(meter.down, 22u);
  EXPECT_EQ(meter.day, day);
  EXPECT_EQ(boost::json::serialize(meter.log.back()),
            R"({"device":"b","down":2,"time":)" + std::to_string(at + 5) + R"(,"up":1})");

  // 524,288,000 bytes in one hour are normal; one more is not; the next hour starts afresh.
  meter.add("c", kAbnormalHourBytes - 33, 0, at + 6);
  EXPECT_FALSE(meter.abnormal);
  meter.add("c", 1, 0, at + 7);
  EXPECT_TRUE(meter.abnormal);
  // The flag follows the current hour: one byte in a new hour clears it, and in the hour after
  // that a single large entry sets it again.
  meter.add("c", 1, 0, at + 3'600);
  EXPECT_FALSE(meter.abnormal);
  meter.add("c", kAbnormalHourBytes + 1, 0, at + 7'200);
  EXPECT_TRUE(meter.abnormal);

  // The log keeps the newest 100 entries. After 120 more the earlier ones and d0 to d19 have
  // dropped out, which leaves d20 in front.
  for (int i = 0; i < 120; ++i) {
    meter.add("d" + std::to_string(i), 0, 0, at + 7'201);
  }
  EXPECT_EQ(meter.log.size(), 100u);
  EXPECT_EQ(meter.log.front().at("device"), "d20");

  // This is the first second of day 20,001. The counts, the log and the flag are cleared before
  // the entry is added, so the entry itself is the only one counted.
  meter.add("e", 5, 6, (day + 1) * 86'400);  // After midnight UTC: a fresh day.
  EXPECT_EQ(meter.requests, 1u);
  EXPECT_EQ(meter.up, 5u);
  EXPECT_EQ(meter.log.size(), 1u);
  EXPECT_FALSE(meter.abnormal);
  // The first 50 characters are enough to fix the order of the keys, and they end in the middle of
  // "abnormal".
  EXPECT_EQ(meter.text().substr(0, 50), R"({"day":20001,"requests":1,"up":5,"down":6,"abnorma)");
}

TEST(GatewayMeter, LoadsWhatItCanAndOtherwiseStartsEmpty) {
  const TempFolder dir("gateway");
  const fs::path file = dir.path() / "gateway-meter.json";
  struct Case {
    std::string text;
    std::uint64_t requests;
    std::size_t log;
  };
  // Valid JSON of 65,537 bytes, so its size alone makes it load as empty.
  const std::string big = padded(R"({"requests":3})", 65'537);
  // Missing fields stay at zero and an unknown key is passed over. A repeated key, a count written
  // as text or broken JSON drops the whole file. Log entries are not checked for their form: the 1
  // and the {"a":2} both count.
  const Case cases[] = {
      {R"({"day":1,"requests":3,"up":4,"down":5,"abnormal":true,"log":[1,{"a":2}]})", 3, 2},
      {R"({"requests":3})", 3, 0},
      {R"({"requests":3,"other":"kept out"})", 3, 0},
      {R"({"requests":3,"requests":4})", 0, 0},
      {R"({"requests":"3"})", 0, 0},
      {"[", 0, 0},
      {big, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    write(file, c.text);
    const Meter meter = load_meter(dir.path());
    EXPECT_EQ(meter.requests, c.requests);
    EXPECT_EQ(meter.log.size(), c.log);
    // The hour's running total starts at zero after a load, even when the file says the day was
    // abnormal.
    EXPECT_EQ(meter.hour_bytes, 0u);
    EXPECT_EQ(read(file), c.text);  // Loading never touches the file.
  }
}

TEST(NetworkState, StaysEmpty) {
  // Nothing is set up beforehand: the state equals a default-built NetworkState, and there is no
  // LAN address to offer.
  EXPECT_EQ(current(), NetworkState{});
  EXPECT_FALSE(lan_ipv4().has_value());
}

}  // namespace
}  // namespace morvel_network::gateway
