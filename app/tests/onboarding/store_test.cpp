#include "app/src/onboarding/store.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/src/onboarding/files.h"
#include "app/src/onboarding/onboarding.h"
#include "app/tests/www_server.h"
#include "base/src/files.h"
#include "base/src/json.h"
#include "browser-bridge/src/identity.h"
#include "cloud/src/origin.h"
#include "core/src/controller.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_setlist_app_lib::onboarding {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::ScopedEnv;
using morvel_test_support::SeenRequest;
using morvel_test_support::TempFolder;

constexpr std::string_view kLeader = "5b0e6a52-3f4e-4b8a-9d5e-7c1f2a3b4c5d";
// The device's own ID, distinct from the installation ID above: the manifest is searched by
// installation, but the snapshot's path is built from this one. Its upper case has to survive into
// that path.
constexpr std::string_view kLeaderDevice = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";
const std::string kToken = "morvel-sync-1_" + std::string(64, 'a');

// Replaces the file's whole content. The temporary stream closes at the end of the statement, so
// the text is on disk before the next call reads it.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::string read(const fs::path& file) {
  return morvel_base::files::read_file(file, 1 << 24).value();
}

// A leader's library with one song, exported as the online library keeps it.
std::string leader_store(const fs::path& folder) {
  auto controller = morvel_show_core::Controller::create(folder / "library.json").value();
  EXPECT_TRUE(controller
                  .api("song/edit", bj::parse(R"({"heads":[],"song":{"id":"0d1e2f30-4a5b-4c6d-)"
                                              R"(8e7f-00000000d001","title":"Leidersong"}})"))
                  .has_value());
  // Canonical text makes the export comparable byte for byte with the fetched store, which the
  // tests write out the same way.
  return morvel_base::json::canonical_text(controller.api("sync/export", bj::object()).value());
}

// Only the outer code varies between tests; the pairing part always names kLeader, whose record
// the manifest then has to contain.
bj::value delivery(std::string_view code) {
  return bj::object{{"code", code},
                    {"pairing", bj::object{{"code", "morvel-peer-1:" + std::string(64, 'b')},
                                           {"leader", kLeader}}}};
}

// One entry of the manifest's device list. Without a hash the "current" member is left out
// altogether, not set to null, which is how a device without a snapshot appears here.
std::string device_record(std::string_view installation, std::string_view id,
                          std::optional<std::string> hash) {
  bj::object record{{"installation_id", installation}, {"id", id}};
  if (hash.has_value()) {
    record["current"] = bj::object{{"hash", *hash}};
  }
  return bj::serialize(record);
}

// The service's host on loopback, reached as a headless test run reaches it.
class OnboardingStore : public ::testing::Test {
 protected:
  // A request to a path that a test did not route gets a 404, so a wrongly built path shows up as
  // a failed fetch.
  void SetUp() override { stand_in_.set_answer(http_answer("404 Not Found", "")); }

  void serve_manifest(const std::string& devices) {
    // The handler runs after this method has returned, so it holds its own copy of the records.
    stand_in_.route("GET", "/api/bandapp/v1/manifest", [devices](const SeenRequest&) {
      return http_answer("200 OK", R"({"devices":[)" + devices + "]}");
    });
  }

  // The order of these members matters: the server is built from the folder's path, and the
  // variables below take their values from the server. Destruction runs in reverse, so the folder
  // outlives the server.
  const TempFolder folder_{"onboarding-store"};
  HttpsStandIn stand_in_{folder_.path()};
  const ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  const ScopedEnv port_{morvel_cloud::kPortVariable, std::to_string(stand_in_.port())};
  const ScopedEnv ca_{morvel_cloud::kCaFileVariable, stand_in_.ca_file().string()};
};

TEST_F(OnboardingStore, TheLeadersFirstRecordWithACurrentSnapshotIsFetchedWithTheDeliveredToken) {
  const std::string store = leader_store(folder_.path());
  const std::string hash = std::string(64, 'C');  // Either case of hex digits is a hash.
  // Two decoys precede the right record: another installation that does have a current hash, and
  // the leader without one. Taking the first entry, or the leader's first entry, would ask for a
  // path that is not routed.
  serve_manifest(device_record("ander", "5b0e6a52-0000-4b8a-9d5e-7c1f2a3b4c5d", "ab") + "," +
                 device_record(kLeader, "00000000-0000-4000-8000-000000000000", std::nullopt) +
                 "," + device_record(kLeader, kLeaderDevice, hash));
  const std::string path = "/api/bandapp/v1/snapshots/" + std::string(kLeaderDevice) + "/" + hash;
  stand_in_.route("GET", path,
                  [store](const SeenRequest&) { return http_answer("200 OK", store); });

  const Result<morvel_show_core::CheckedTransfer> fetched =
      fresh_store(delivery(code_prefix() + kToken));
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(morvel_base::json::canonical_text(fetched->store().to_json()), store);
  const std::vector<SeenRequest> seen = stand_in_.requests();
  // Exactly two requests, the manifest first and the snapshot second; the decoys cause no traffic
  // of their own.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, path);
  // The header carries the token alone: the prefix that was put before it in the delivered code
  // has to be cut off.
  for (const SeenRequest& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.authorization, "Bearer " + kToken);
  }
}

TEST_F(OnboardingStore, ASnapshotIsReadUpToItsLimitAndRefusedOneBytePast) {
  const std::string store = leader_store(folder_.path());
  const std::string hash(64, 'e');
  serve_manifest(device_record(kLeader, kLeaderDevice, hash));
  // The pair sits on both sides of the limit. Both bodies hold the same valid store, so the one
  // extra space is all that can cause the refusal.
  for (const std::size_t size : {kMaxSnapshotBytes, kMaxSnapshotBytes + 1}) {
    SCOPED_TRACE(size);
    // White space after the store keeps it one document of exactly `size` bytes.
    const std::string body = store + std::string(size - store.size(), ' ');
    stand_in_.route("GET", "/api/bandapp/v1/snapshots/",
                    [body](const SeenRequest&) { return http_answer("200 OK", body); });
    const Result<morvel_show_core::CheckedTransfer> fetched =
        fresh_store(delivery(code_prefix() + kToken));
    if (size == kMaxSnapshotBytes) {
      EXPECT_TRUE(fetched.has_value()) << fetched.error();
    } else {
      ASSERT_FALSE(fetched.has_value());
      EXPECT_EQ(fetched.error(), "Bibliotheekantwoord te groot");
    }
  }
  // A body streamed without a length is stopped at the same byte.
  const std::string over = store + std::string(kMaxSnapshotBytes + 1 - store.size(), ' ');
  // With chunked encoding no length is announced up front, so the limit has to be applied to the
  // bytes as they arrive.
  stand_in_.route("GET", "/api/bandapp/v1/snapshots/",
                  [over](const SeenRequest&) { return morvel_test_support::chunked_answer(over); });
  const Result<morvel_show_core::CheckedTransfer> streamed =
      fresh_store(delivery(code_prefix() + kToken));
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error(), "Bibliotheekantwoord te groot");
}

TEST_F(OnboardingStore, RefusalsOfTheDeliveryTheManifestAndTheService) {
  const std::string good = code_prefix() + kToken;
  // One refusal: what was delivered, what the manifest answers, and the exact sentence expected.
  struct Case {
    const char* name;
    bj::value delivery;
    std::string manifest;  // The answer to the manifest; empty: a 302 to elsewhere.
    std::string sentence;
  };
  const std::string valid = device_record(kLeader, kLeaderDevice, std::string(64, 'e'));
  // Cases that are about the delivery get a valid manifest, so the manifest cannot be the reason
  // for the refusal. The moved hyphen leaves the ID at 36 characters (groups of 9, 3, 4, 4 and
  // 12), so a check of the length alone would let it through.
  const std::vector<Case> cases = {
      {"no code", bj::object{}, valid, "Apparaatcode ontbreekt"},
      {"another origin", delivery("morvel-cloud-1|https://app.morvel.nl.example|" + kToken), valid,
       "Onbekende koppelherkomst"},
      {"a redirect", delivery(good), "",
       "De nieuwe online koppeling kon nog niet worden bevestigd. "
       "Bestaande gegevens blijven staan."},
      {"no leader", bj::object{{"code", good}}, valid, "Leider ontbreekt"},
      {"no device list", delivery(good), "{}", "Apparatenlijst ontbreekt"},
      {"leader without a current snapshot", delivery(good),
       R"({"devices":[)" + device_record(kLeader, kLeaderDevice, std::nullopt) + "]}",
       "De leider heeft nog geen online bibliotheek. Werk de leider eerst bij; bestaande gegevens "
       "blijven staan."},
      {"63 hex digits", delivery(good),
       R"({"devices":[)" + device_record(kLeader, kLeaderDevice, std::string(63, 'e')) + "]}",
       "Bibliotheekbron ongeldig"},
      {"hyphen moved", delivery(good),
       R"({"devices":[)" +
           device_record(kLeader, "A1B2C3D4E-5F6-4A7B-8C9D-0E1F2A3B4C5D", std::string(64, 'e')) +
           "]}",
       "Bibliotheekbron ongeldig"},
      {"not JSON", delivery(good), "{", "Bibliotheekantwoord ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string manifest = c.manifest;
    stand_in_.route("GET", "/api/bandapp/v1/manifest", [manifest](const SeenRequest&) {
      // Text that starts with {"devices and the very short "{}" and "{" go out as they are.
      // Anything else is a bare device record and is wrapped in a list first: `valid` starts with
      // {"installation_id" and so becomes {"devices":[...]}.
      return manifest.empty()
                 ? http_answer("302 Found", "", "Location: https://app.morvel.nl/elders\r\n")
                 : http_answer("200 OK", manifest.starts_with("{\"devices") || manifest.size() < 3
                                             ? manifest
                                             : R"({"devices":[)" + manifest + "]}");
    });
    const Result<morvel_show_core::CheckedTransfer> fetched = fresh_store(c.delivery);
    // Stops the whole test if a fetch succeeds, since there would be no error to read on the next
    // line.
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), c.sentence);
  }
  // A route name that get() does not know is refused with a sentence of its own.
  EXPECT_EQ(get("device", kToken, 10).error(), "Onbekende bibliotheekroute");
}

TEST_F(OnboardingStore, ExistingAsksTheManifestWithTheStoredTokenAndJudgesItsStatus) {
  const fs::path dir = folder_.path() / "device";
  fs::create_directories(dir);
  EXPECT_EQ(existing(dir).value(), false);  // No file: no traffic.
  EXPECT_TRUE(stand_in_.requests().empty());

  // The array form the online library also writes is a link too.
  write(dir / "cloud.json", R"([true,"https://app.morvel.nl",")" + kToken + R"("])");
  // An empty `linked` means that existing() has to fail with `sentence`; otherwise the value is
  // the answer it has to give.
  struct Case {
    std::string status;
    std::optional<bool> linked;
    std::string sentence;
  };
  // Only 200 and 401 settle the question, as linked and not linked. With 403 or 500 the link may
  // still be good, so the answer is an error and not false, which a caller could take as leave to
  // replace the link.
  const std::vector<Case> cases = {
      {"200 OK", true, ""},
      {"401 Unauthorized", false, ""},
      {"403 Forbidden", std::nullopt,
       "De bestaande koppeling kon niet worden gecontroleerd. Niets vervangen."},
      {"500 Internal Server Error", std::nullopt,
       "De bestaande koppeling kon niet worden gecontroleerd. Niets vervangen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    stand_in_.route("GET", "/api/bandapp/v1/manifest",
                    [c](const SeenRequest&) { return http_answer(c.status, R"({"devices":[]})"); });
    const Result<bool> answer = existing(dir);
    if (c.linked.has_value()) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, *c.linked);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.sentence);
    }
    // The last request seen is the one just made, and its token can only have come from
    // cloud.json.
    EXPECT_EQ(stand_in_.requests().back().authorization, "Bearer " + kToken);
  }

  // The manifest route still answers 500 from the last case above, so the false expected for the
  // null token cannot come from asking the server. In the last entry the object is 17 bytes long,
  // which the padding brings to one byte past the limit; it is valid JSON, so its size alone is at
  // fault.
  const std::vector<std::pair<std::string, std::string>> files = {
      {std::string(R"({"enabled":true,"origin":"https://app.morvel.nl","token":null})"), ""},
      {R"({"enabled":true,"origin":"https://elders.example","token":")" + kToken + R"("})",
       "Bestaande koppeling heeft een andere herkomst; niets vervangen"},
      {"{", "Bestaande koppeling ongeldig; niets vervangen"},
      {R"({"enabled":false})" + std::string(kMaxCloudFileBytes + 1 - 17, ' '),
       "Bestaande koppeling ongeldig; niets vervangen"},
  };
  for (const auto& [text, sentence] : files) {
    // Cut to 40 characters because one of the texts is padded past the file limit.
    SCOPED_TRACE(text.substr(0, 40));
    write(dir / "cloud.json", text);
    const Result<bool> answer = existing(dir);
    if (sentence.empty()) {
      EXPECT_EQ(answer.value(), false);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), sentence);
    }
  }
}

// The fingerprint is the hash of the compact array of origin and token, with null for a missing
// one. The enabled flag is not part of it, so switching a link off leaves its fingerprint
// unchanged.
TEST(OnboardingFingerprint, ReadsBothFormsOfTheLinkUpToItsLimit) {
  const TempFolder dir("onboarding-fingerprint");
  const std::string none = fingerprint(std::nullopt, std::nullopt);
  // A folder without cloud.json counts as a link with neither origin nor token, not as an error.
  EXPECT_EQ(cloud_fingerprint(dir.path()).value(), none);
  EXPECT_EQ(none, morvel_browser_bridge::identity::hash("[null,null]"));
  const std::string linked = fingerprint(std::string("https://app.morvel.nl"), kToken);
  EXPECT_EQ(linked, morvel_browser_bridge::identity::hash(R"(["https://app.morvel.nl",")" + kToken +
                                                          R"("])"));
  struct Case {
    std::string text;
    std::string expected;  // A fingerprint or a sentence.
  };
  const std::string object =
      R"({"enabled":true,"origin":"https://app.morvel.nl","token":")" + kToken + R"("})";
  // The padded objects show two limits in turn: 2,048 bytes still read, 8,192 fail as invalid, and
  // 8,193 fail as too large. The last case differs from the third only in lacking "enabled", so
  // that member is required while the token may be absent.
  const std::vector<Case> cases = {
      {object, linked},
      {R"([false,"https://app.morvel.nl",")" + kToken + R"("])", linked},
      {R"({"enabled":false,"origin":"https://app.morvel.nl"})",
       fingerprint(std::string("https://app.morvel.nl"), std::nullopt)},
      // The online library's own reader takes up to 2,048 bytes; the 8,192 are tested first.
      {object + std::string(2048 - object.size(), ' '), linked},
      {object + std::string(kMaxCloudFileBytes - object.size(), ' '), "Koppelstatus ongeldig"},
      {object + std::string(kMaxCloudFileBytes + 1 - object.size(), ' '), "Koppelstatus te groot"},
      {R"({"origin":"https://app.morvel.nl"})", "Koppelstatus ongeldig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    write(dir.path() / "cloud.json", c.text);
    const Result<std::string> found = cloud_fingerprint(dir.path());
    // Success and failure are folded into one string, so a case states either a fingerprint or a
    // sentence in the same field.
    EXPECT_EQ(found.has_value() ? *found : found.error(), c.expected);
  }
}

TEST(OnboardingFiles, TheMemberFileIsCompactSortedPrivateAndNeverWrittenThroughALink) {
  const TempFolder dir("onboarding-files");
  // The target of a link planted under the temporary name that the save uses. If the save opened
  // that name and followed the link, this text would be overwritten.
  const fs::path outside = dir.path() / "elders.txt";
  write(outside, "van iemand anders");
  fs::create_symlink(outside, dir.path() / "onboarding-member.tmp");
  ASSERT_TRUE(private_save(dir.path(), kMemberFileName,
                           bj::object{{"member", "Ravik"}, {"id", "X"}, {"applied", true}})
                  .has_value());
  // The members went in as member, id, applied and come out in alphabetical order without spaces.
  EXPECT_EQ(read(dir.path() / "onboarding-member.json"),
            R"({"applied":true,"id":"X","member":"Ravik"})");
  EXPECT_EQ(read(outside), "van iemand anders");
  // A successful save leaves nothing under the temporary name, the planted link included.
  EXPECT_FALSE(fs::exists(dir.path() / "onboarding-member.tmp"));
  // Read and write for the owner and nothing for group or others; the mask leaves only the
  // permission bits to compare.
  EXPECT_EQ(fs::status(dir.path() / "onboarding-member.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Missing parent folders are not created: the save fails with its sentence.
  EXPECT_EQ(private_save(dir.path() / "ontbreekt" / "diep", kMemberFileName, bj::object{}).error(),
            "Koppelstatus niet opgeslagen");
}

TEST(OnboardingFiles, DeviceIdsAndTheReadersLimits) {
  // Both cases of hex digits pass. The refused ones each break one rule: a hyphen one place on
  // with the length still 36, a last group one digit short, and a letter outside a to f.
  const std::vector<std::pair<std::string, bool>> ids = {
      {"5b0e6a52-3f4e-4b8a-9d5e-7c1f2a3b4c5d", true},
      {"5B0E6A52-3F4E-4B8A-9D5E-7C1F2A3B4C5D", true},
      {"5b0e6a52-3f4e4-b8a-9d5e-7c1f2a3b4c5d", false},
      {"5b0e6a52-3f4e-4b8a-9d5e-7c1f2a3b4c5", false},
      {"5b0e6a52-3f4e-4b8a-9d5e-7c1f2a3b4c5g", false},
  };
  for (const auto& [id, good] : ids) {
    SCOPED_TRACE(id);
    const Result<void> checked = uuid(id);
    EXPECT_EQ(checked.has_value(), good);
    if (!good) {
      EXPECT_EQ(checked.error(), "Toestel-ID ongeldig");
    }
  }

  const TempFolder dir("onboarding-member-check");
  // No file is a success that holds nothing, so the outer value() passes and the inner optional is
  // empty. An unreadable file is an error instead.
  EXPECT_FALSE(member_for_check(dir.path()).value().has_value());
  const std::string member = R"({"applied":true,"id":"X","member":"Ravik"})";
  for (const std::size_t size : {kMaxMemberCheckBytes, kMaxMemberCheckBytes + 1}) {
    SCOPED_TRACE(size);
    write(dir.path() / "onboarding-member.json", member + std::string(size - member.size(), ' '));
    const Result<std::optional<bj::value>> read = member_for_check(dir.path());
    if (size == kMaxMemberCheckBytes) {
      ASSERT_TRUE(read.has_value() && read->has_value());
      // The first star opens the result and the second the optional inside it. The name `read`
      // hides the helper function within this loop.
      EXPECT_EQ((**read).at("member"), bj::value("Ravik"));
    } else {
      EXPECT_EQ(read.error(), "Bestaande gebruiker niet leesbaar; niets vervangen");
    }
  }
  // 5,000 bytes: too large for the profile, still read by the checks of a join.
  write(dir.path() / "onboarding-member.json", member + std::string(5000 - member.size(), ' '));
  EXPECT_TRUE(member_for_check(dir.path()).value().has_value());
  // The same 5,000 bytes that the check above accepts are refused here, because the profile has a
  // smaller limit of its own.
  EXPECT_EQ(existing_profile(dir.path(), "5b0e6a52-3f4e-4b8a-9d5e-7c1f2a3b4c5d").error(),
            "Bestaande gebruiker ongeldig");
  // A member whose "applied" is false is no existing profile yet: the call succeeds with an empty
  // optional.
  write(dir.path() / "onboarding-member.json", R"({"applied":false,"id":"X","member":"Ravik"})");
  EXPECT_FALSE(
      existing_profile(dir.path(), "5b0e6a52-3f4e-4b8a-9d5e-7c1f2a3b4c5d").value().has_value());
  // Neither call may leave a profile file behind, not after the refusal and not after the empty
  // answer.
  EXPECT_FALSE(fs::exists(dir.path() / "suite-profile.json"));
}

TEST(OnboardingFiles, TheLogIsPrettyPrintedWithTwoSpaces) {
  // An empty object stays on one line as {}, each deeper level adds two spaces, and no line break
  // follows the last bracket.
  EXPECT_EQ(pretty_text(bj::parse(R"([{"event":"a","n":[1,{}]},null])")),
            "[\n  {\n    \"event\": \"a\",\n    \"n\": [\n      1,\n      {}\n    ]\n  },\n"
            "  null\n]");
  EXPECT_EQ(pretty_text(bj::value(nullptr)), "null");
}

// Another server's answers: HTTP/1.0 without Content-Length, closed after the body.
TEST_F(OnboardingStore, FreshStoreAndExistingReadOpensslsWwwServer) {
  // The server hands out files by path, so the folders mirror the URLs: a file called "manifest"
  // and one named after the hash are the answers themselves.
  const TempFolder served{"onboarding-www"};
  const fs::path api = served.path() / "api/bandapp/v1";
  const std::string hash(64, 'd');
  fs::create_directories(api / "snapshots" / kLeaderDevice);
  const std::string store = leader_store(folder_.path());
  write(api / "manifest", R"({"devices":[)" + device_record(kLeader, kLeaderDevice, hash) + "]}");
  write(api / "snapshots" / kLeaderDevice / hash, store);
  const fs::path identity = folder_.path() / "identity.pem";
  stand_in_.write_identity(identity);
  const testing_support::WwwServer server(served.path(), identity);
  ASSERT_NE(server.port(), 0);
  // Points the client at the second server for the rest of this test, over the fixture's own port
  // setting; it has to come before the first fetch.
  const ScopedEnv port(morvel_cloud::kPortVariable, std::to_string(server.port()));

  const Result<morvel_show_core::CheckedTransfer> fetched =
      fresh_store(delivery(code_prefix() + kToken));
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(morvel_base::json::canonical_text(fetched->store().to_json()), store);

  const fs::path dir = folder_.path() / "linked";
  fs::create_directories(dir);
  write(dir / "cloud.json",
        R"({"enabled":true,"origin":"https://app.morvel.nl","token":")" + kToken + R"("})");
  const Result<bool> linked = existing(dir);
  ASSERT_TRUE(linked.has_value()) << linked.error();
  EXPECT_TRUE(*linked);
}

}  // namespace
}  // namespace morvel_setlist_app_lib::onboarding
