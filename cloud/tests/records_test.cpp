/*
 * Feeds JSON text to the readers of the manifest and the pairing envelope, and field values to the
 * pairing check. The helpers paste raw JSON fragments together, so a case can hold text that no
 * serializer would write. The two readers differ on purpose in these tests: a manifest may carry
 * members the reader does not know, a pairing may not.
 */
#include "cloud/src/records.h"

#include <string>

#include <gtest/gtest.h>

namespace morvel_cloud {
namespace {

const std::string kHash(64, 'b');
const std::string kId = "8a3c1f2e-4b5d-4e6f-8a9b-0c1d2e3f4a5b";

// device is pasted between the brackets as it is, so it may be several devices joined by commas.
// top_extra has to begin with its own comma, because it follows max_bytes.
std::string manifest_with(const std::string& device, const std::string& top_extra = "") {
  return R"({"protocol":"morvel-cloud-1","device_id":")" + kId + R"(","devices":[)" + device +
         R"(],"max_bytes":6291456)" + top_extra + "}";
}

// size is text and not a number, so that a case can pass a fraction, an exponent or a quoted
// value.
std::string snapshot_with(const std::string& size) {
  return R"({"id":")" + kId + R"(","name":"A","current":{"hash":")" + kHash + R"(","size":)" +
         size + "}}";
}

TEST(ReadManifest, SkipsUnknownMembersAndReadsAbsentSnapshots) {
  const Result<Manifest> manifest = read_manifest(
      manifest_with(R"({"id":")" + kId + R"(","name":"A","revoked_at":null,"current":null,)" +
                        R"("extra":{"x":1}})",
                    R"(,"more":[1])"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_EQ(manifest->devices.size(), 1u);
  EXPECT_FALSE(manifest->devices[0].current.has_value());
  EXPECT_FALSE(manifest->devices[0].previous.has_value());
  // Zero is a valid size; the refused sizes below start at -1.
  const Result<Manifest> sized = read_manifest(manifest_with(snapshot_with("0")));
  ASSERT_TRUE(sized.has_value()) << sized.error();
  EXPECT_EQ(sized->devices[0].current->size, 0u);
}

TEST(ReadManifest, RefusesAWrongMemberAnywhere) {
  // A size has to be written as a plain whole number: a sign, a fraction, an exponent and quotes
  // all fail. The last text is cut to its first 10 characters, which leaves JSON that stops inside
  // a key.
  const std::string cases[] = {
      manifest_with(R"({"id":")" + kId + R"("})"),  // A device without "name".
      manifest_with(snapshot_with("-1")),
      manifest_with(snapshot_with("1.5")),
      manifest_with(snapshot_with("1e3")),
      manifest_with(snapshot_with(R"("5")")),
      manifest_with(snapshot_with("1") + "," + snapshot_with("1")).substr(0, 10),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_manifest(text).has_value());
  }
}

TEST(ReadEnvelope, ReadsNoPairingAndRefusesAPairingWithMore) {
  EXPECT_FALSE(read_envelope("{}")->pairing.has_value());
  EXPECT_FALSE(read_envelope(R"({"pairing":null})")->pairing.has_value());
  // Left without its closing brace, so that the checks below can either close it or add a member
  // first.
  const std::string pairing =
      R"({"code":"morvel-peer-1:)" + std::string(64, '1') + R"(","leader":")" + kId + R"(")";
  ASSERT_TRUE(read_envelope(R"({"pairing":)" + pairing + "}}").has_value());
  EXPECT_FALSE(read_envelope(R"({"pairing":)" + pairing + R"(,"x":1}})").has_value());
}

TEST(PairingValidate, ChecksTheCodeAndTheLeader) {
  // The smallest value that passes: 14 characters of label, 63 zeros and a 1. With a last 0
  // instead it is the refused case of all zeros, so the zeros here are no fault in themselves.
  const std::string good = "morvel-peer-1:" + std::string(63, '0') + "1";
  struct Case {
    std::string name, code, leader;
    bool valid;
  };
  const Case cases[] = {
      {"good", good, kId, true},
      {"leader in upper case", good, "8A3C1F2E-4B5D-4E6F-8A9B-0C1D2E3F4A5B", true},
      {"leader without hyphens", good, "8a3c1f2e4b5d4e6f8a9b0c1d2e3f4a5b", true},
      {"leader in braces", good, "{" + kId + "}", true},
      {"leader of 35", good, kId.substr(1), false},
      {"all zeros", "morvel-peer-1:" + std::string(64, '0'), kId, false},
      {"upper-case digit", "morvel-peer-1:" + std::string(63, '0') + "A", kId, false},
      {"77 characters", good.substr(1), kId, false},
      {"79 characters", good + "1", kId, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<void> valid = Pairing::validate({c.code, c.leader});
    EXPECT_EQ(valid.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(valid.error(), "Online bandkoppeling is ongeldig");
    }
  }
  // The text has no spaces and puts code before leader; the round test compares uploaded pairings
  // with this same function.
  EXPECT_EQ(pairing_text({good, kId}), R"({"code":")" + good + R"(","leader":")" + kId + R"("})");
}

}  // namespace
}  // namespace morvel_cloud
