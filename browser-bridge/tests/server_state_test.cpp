/*
 * Checks how the bridge's state is loaded and saved, and how its JSON text maps to Config and
 * back. The refusal tests put a file in a temporary folder, call load or save for it, and compare
 * both the error sentence and the bytes left behind, because a refusal must not cost the user the
 * existing state. saved_state supplies a valid document that other tests damage or pad, and
 * contents reads back what remains. The last two tests touch no file: they cover the time limits
 * of links and revocations and the outgoing JSON.
 */
#include "browser-bridge/src/server_state.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "base/src/json.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_base::Result;
using morvel_test_support::TempFolder;
using morvel_test_support::TestPki;

// Expected for text that does not parse or has the wrong shape. A well-formed file with a bad
// identity gets a different sentence.
constexpr std::string_view kDamaged = "Bruggegevens beschadigd; bestaand vertrouwen is bewaard";

// The read limit is twice the state limit, so a file that load refuses for being one byte too
// large can still be read back and compared.
std::string contents(const fs::path& path) {
  return morvel_base::files::read_file(path, 2 * kMaxStateBytes).value();
}

// Binary mode and truncation leave exactly `text` in the file. The stream closes on return, so a
// load that follows sees the complete bytes.
void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask drops the file type bits and keeps the permissions. If stat fails, the zeroed struct
// makes the result 0 besides the recorded failure.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 0777;
}

// A saved state of the bridge `identity` with one link, as a JSON value to damage.
bj::value saved_state(const identity::Identity& identity) {
  Config config;
  config.identity = identity;
  config.issued["b-link"] =
      Issued{"5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b", "Tablet", {}, 1900000000};
  // The revocation names the link issued above, with this identity as issuer, so one document
  // offers both a link and a revocation to damage.
  config.revoked.push_back(Revocation{"b-link", identity.id, 1800000000, "sig", "leaf", "mid"});
  return bj::parse(to_text(config));
}

TEST(BridgeState, AMissingFileGivesAFreshOwnerOnlyStateWrittenByteForByte) {
  const TempFolder folder("bridge-state");
  const fs::path path = folder.path() / "state" / "browser-bridge.json";
  fs::create_directories(path.parent_path());
  // The leftover is readable by others. The mode check below therefore fails if a save reuses this
  // file and keeps its 0644.
  write(folder.path() / "state" / "browser-bridge.tmp", "leftover of a killed save");
  ::chmod((folder.path() / "state" / "browser-bridge.tmp").c_str(), 0644);

  const Result<Config> config = load(path, "setlist");
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_TRUE(config->enabled);
  EXPECT_TRUE(config->issued.empty());
  EXPECT_TRUE(config->revoked.empty());
  EXPECT_FALSE(config->identity.bundle.has_value());
  // The id and key are made fresh on each first load, so the expected text takes them from the
  // result. Key order and the absence of white space are fixed here.
  const std::string expected = R"({"identity":{"id":")" + config->identity.id +
                               R"(","service":"setlist","key":)" +
                               bj::serialize(bj::value(config->identity.key)) +
                               R"(,"bundle":null},"enabled":true,"issued":{},"revoked":[]})";
  EXPECT_EQ(contents(path), expected);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(path.parent_path() / "browser-bridge.tmp"));

  // Loaded again, the same state; saved again, the same bytes.
  const Result<Config> again = load(path, "setlist");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->identity.id, config->identity.id);
  ASSERT_TRUE(save(path, *again).has_value());
  EXPECT_EQ(contents(path), expected);
}

// Capitals sort before small letters in byte order, so links added as b, B, a must come out as B,
// a, b.
TEST(BridgeState, LinksAreWrittenInByteOrderAndAMissingMemberReadsAsNull) {
  const TestPki pki;
  Config config;
  config.identity = testing::installed_bridge(pki, "setlist");
  config.issued["b"] = Issued{"x", "Twee", std::string("Harlo"), 2};
  config.issued["B"] = Issued{"y", "Een", {}, 1};
  config.issued["a"] = Issued{"z", "Drie", {}, 3};
  const std::string text = to_text(config);
  EXPECT_LT(text.find(R"("B":{"browser":"y","name":"Een","member":null,"expires":1})"),
            text.find(R"("a":)"));
  EXPECT_LT(text.find(R"("a":)"),
            text.find(R"("b":{"browser":"x","name":"Twee","member":"Harlo")"));

  bj::value json = bj::parse(text);
  // B was written with a null member. Removing the key altogether must give the same empty
  // optional, while b keeps its Harlo.
  json.at("issued").at("B").as_object().erase("member");
  const Result<Config> read = from_text(bj::serialize(json));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->issued.at("B").member.has_value());
  EXPECT_EQ(read->issued.at("b").member, std::optional<std::string>("Harlo"));
}

TEST(BridgeState, AFileOfTheLimitIsReadAndOneByteMoreIsRefusedUntouched) {
  const TestPki pki;
  const TempFolder folder("bridge-state");
  const fs::path path = folder.path() / "browser-bridge.json";
  // The document's own length is subtracted from the padding below, so the file ends at exactly
  // kMaxStateBytes and then at one byte more.
  const std::string state = bj::serialize(saved_state(testing::installed_bridge(pki, "setlist")));
  // White space after the document counts for the size and nothing else.
  write(path, state + std::string(kMaxStateBytes - state.size(), ' '));
  ASSERT_EQ(fs::file_size(path), kMaxStateBytes);
  const Result<Config> at_limit = load(path, "setlist");
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();

  write(path, state + std::string(kMaxStateBytes + 1 - state.size(), ' '));
  // Equal bytes alone would not reveal a rewrite with the same content; the modification time
  // does.
  const fs::file_time_type mtime = fs::last_write_time(path);
  const std::string before = contents(path);
  const Result<Config> over = load(path, "setlist");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Bruggegevens te groot; origineel bewaard");
  EXPECT_EQ(contents(path), before);
  EXPECT_EQ(fs::last_write_time(path), mtime);
}

TEST(BridgeState, ADamagedFileIsRefusedAndKeptAsItWas) {
  const TestPki pki;
  const identity::Identity setlist = testing::installed_bridge(pki, "setlist");
  const TempFolder folder("bridge-state");
  const fs::path path = folder.path() / "browser-bridge.json";
  struct Case {
    std::string_view name;
    void (*damage)(bj::value&);
    std::string_view sentence;
  };
  // One change per case, made to an otherwise valid document, so a refusal can only come from that
  // change. Numbers are strict: 1.0 is refused although its value is whole.
  const Case cases[] = {
      {"link with an extra key",
       [](bj::value& s) { s.at("issued").at("b-link").as_object()["seen"] = 1; }, kDamaged},
      {"fractional at", [](bj::value& s) { s.at("revoked").at(0).as_object()["at"] = 1.5; },
       kDamaged},
      {"at as 1.0", [](bj::value& s) { s.at("revoked").at(0).as_object()["at"] = 1.0; }, kDamaged},
      {"negative expires",
       [](bj::value& s) { s.at("issued").at("b-link").as_object()["expires"] = -1; }, kDamaged},
      {"enabled missing", [](bj::value& s) { s.as_object().erase("enabled"); }, kDamaged},
      {"unknown top key", [](bj::value& s) { s.as_object()["extra"] = true; }, kDamaged},
      {"revocation without its intermediate",
       [](bj::value& s) { s.at("revoked").at(0).as_object().erase("intermediate"); }, kDamaged},
      {"link as an array",
       [](bj::value& s) {
         // The array holds plausible link values, yet a link is read by key and must be an object.
         s.at("issued").at("b-link") = bj::array{"x", "Tablet", nullptr, 1};
       },
       kDamaged},
      {"id that is no UUID", [](bj::value& s) { s.at("identity").as_object()["id"] = "bridge-1"; },
       "Brugidentiteit ongeldig; origineel bewaard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so damage does not pile up from one case to the next.
    bj::value state = saved_state(setlist);
    c.damage(state);
    const std::string text = bj::serialize(state);
    write(path, text);
    const Result<Config> read = load(path, "setlist");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.sentence);
    EXPECT_EQ(contents(path), text);
  }
  write(path, "{\"identity\":");  // Cut off.
  ASSERT_FALSE(load(path, "setlist").has_value());
  // This second load meets the same cut-off text, so the first refusal did not put a fresh state
  // in its place.
  EXPECT_EQ(load(path, "setlist").error(), kDamaged);
}

// The document is valid and the same bytes load for "mix" at the end, so the refusal rests on the
// service name alone.
TEST(BridgeState, AMixIdentityIsRefusedToTheSetlistBridge) {
  const TestPki pki;
  const TempFolder folder("bridge-state");
  const fs::path path = folder.path() / "browser-bridge.json";
  const std::string text = bj::serialize(saved_state(testing::installed_bridge(pki, "mix")));
  write(path, text);
  const Result<Config> read = load(path, "setlist");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "Brugidentiteit ongeldig; origineel bewaard");
  EXPECT_EQ(contents(path), text);
  EXPECT_TRUE(load(path, "mix").has_value());
}

TEST(BridgeState, ASaveOverTheLimitWritesNothing) {
  const TestPki pki;
  const TempFolder folder("bridge-state");
  const fs::path path = folder.path() / "browser-bridge.json";
  Config config;
  config.identity = testing::installed_bridge(pki, "setlist");
  ASSERT_TRUE(save(path, config).has_value());
  const std::string before = contents(path);
  // The name by itself takes up the whole limit, and the JSON around it pushes the text over.
  config.issued["big"] = Issued{"x", std::string(kMaxStateBytes, 'a'), {}, 1};
  const Result<void> saved = save(path, config);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), "Brugtoegangshistorie is vol; bestaande koppelingen behouden");
  EXPECT_EQ(contents(path), before);
  EXPECT_FALSE(fs::exists(folder.path() / "browser-bridge.tmp"));

  // A bare file name has no parent folder. The config is still too large here, so the missing
  // folder is reported ahead of the size.
  const Result<void> nowhere = save("browser-bridge.json", config);
  ASSERT_FALSE(nowhere.has_value());
  EXPECT_EQ(nowhere.error(), "Brugopslag ontbreekt");
  // A regular file stands where the folder should be, so the folder cannot be made. The empty
  // Config keeps the size limit out of this case.
  write(folder.path() / "file", "");
  const Result<void> blocked = save(folder.path() / "file" / "browser-bridge.json", Config{});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Brugopslag niet beschikbaar");
}

TEST(BridgeState, ExpiredLinksAndRevocationsOfExpiredGrantsAreDropped) {
  Config config;
  config.identity.id = "own";
  config.issued["old"] = Issued{"x", "", {}, 99};
  config.issued["now"] = Issued{"x", "", {}, 100};
  config.issued["revoked"] = Issued{"x", "", {}, 500};
  config.revoked.push_back(Revocation{"revoked", "own", 100, "", "", ""});
  config.revoked.push_back(Revocation{"gone", "other", 100, "", "", ""});
  // At time 100 a link that expires at 99 goes and one that expires at 100 stays. A revoked link
  // is also kept until its own expiry.
  EXPECT_TRUE(config.drop_expired_links(100));
  EXPECT_EQ(config.issued.size(), 2u);
  EXPECT_FALSE(config.issued.contains("old"));
  EXPECT_TRUE(config.revoked_here("revoked"));
  EXPECT_FALSE(config.revoked_here("gone"));  // Another bridge's.

  // A revocation made at 100 is kept through 100 + 15'552'000 and dropped one second later. The
  // return value tells whether anything was removed.
  EXPECT_FALSE(config.drop_expired_revocations(100 + 15'552'000));
  EXPECT_TRUE(config.drop_expired_revocations(100 + 15'552'001));
  EXPECT_TRUE(config.revoked.empty());
}

TEST(BridgeState, RevocationsAndEndpointsGoOutWithSortedKeys) {
  const Revocation revocation{"grant", "bridge", 7, "sig", "leaf", "mid"};
  EXPECT_EQ(bj::serialize(revocation.to_json()),
            R"({"at":7,"certificate":"leaf","id":"grant","intermediate":"mid","issuer":"bridge",)"
            R"("signature":"sig"})");
  // Reading back what was written must restore an equal value, although the keys go out in another
  // order than the fields.
  EXPECT_EQ(Revocation::read(revocation.to_json()).value(), revocation);
  // The address list in the last field does not appear in the JSON expected below.
  const Endpoint endpoint{"id", "host", 17770, "setlist", "root", "band", {"10.0.0.2"}};
  EXPECT_EQ(bj::serialize(endpoint.to_json()),
            R"({"host":"host","id":"id","namespace":"band","port":17770,"root":"root",)"
            R"("service":"setlist"})");
}

}  // namespace
}  // namespace morvel_browser_bridge::server
