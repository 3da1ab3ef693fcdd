#include "browser-bridge/src/onboarding.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/files.h"
#include "browser-bridge/src/protocol.h"
#include "test_support/https_stand_in.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::onboarding {
namespace {

namespace bj = boost::json;
using morvel_test_support::http_answer;
using morvel_test_support::HttpsStandIn;
using morvel_test_support::ScopedEnv;
using morvel_test_support::TempFolder;

const std::string kCode(64, 'a');
// All sixteen lower-case hex digits, four times over: 64 digits, the one length the invitation
// cases accept.
const std::string kHexCode = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Dereferences the result without a check, so call it only for a file that an earlier step is
// known to have written.
std::string file_text(const std::filesystem::path& path) {
  return *morvel_base::files::read_file(path, 1 << 20);
}

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file of
// mode 0100600 gives 0600. A failed stat is reported but does not stop the test; the zeroed struct
// then gives 0.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat seen {};
  EXPECT_EQ(::stat(path.c_str(), &seen), 0);
  return seen.st_mode & 07777;
}

TEST(OnboardingInvitation, ReadsOnlyTheServiceLinks) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string_view> kind;  // nullopt: refused with `error`.
    std::string_view error;
  };
  const std::string link = "https://app.morvel.nl/k#";
  // The expected sentence tells which part was refused. A right address with a wrong kind or code
  // is "Ongeldige uitnodiging"; a link with a fragment but another scheme, user, host, port, path
  // or query is no MORVEL code; a link lacking the fragment or its equals sign asks for a new QR.
  // The percent-encoded row would hold 64 valid digits once decoded, so it fails if the code is
  // ever decoded before it is checked.
  const Case cases[] = {
      {"device link", link + "toestel=" + kHexCode, "toestel", ""},
      {"invitation", link + "uitnodiging=" + kHexCode, "uitnodiging", ""},
      {"explicit default port", "https://app.morvel.nl:443/k#toestel=" + kHexCode, "toestel", ""},
      {"upper-case digit", link + "toestel=" + kHexCode.substr(0, 63) + "F", std::nullopt,
       "Ongeldige uitnodiging"},
      {"63 digits", link + "toestel=" + kHexCode.substr(1), std::nullopt, "Ongeldige uitnodiging"},
      {"65 digits", link + "toestel=" + kHexCode + "0", std::nullopt, "Ongeldige uitnodiging"},
      {"trailing newline", link + "toestel=" + kHexCode + "\n", std::nullopt,
       "Ongeldige uitnodiging"},
      {"other kind word", link + "Toestel=" + kHexCode, std::nullopt, "Ongeldige uitnodiging"},
      {"percent-encoded code", link + "toestel=%61" + kHexCode.substr(1), std::nullopt,
       "Ongeldige uitnodiging"},
      {"path with a slash", "https://app.morvel.nl/k/#toestel=" + kHexCode, std::nullopt,
       "Dit is geen MORVEL-koppelcode"},
      {"query", "https://app.morvel.nl/k?x#toestel=" + kHexCode, std::nullopt,
       "Dit is geen MORVEL-koppelcode"},
      {"empty query", "https://app.morvel.nl/k?#toestel=" + kHexCode, std::nullopt,
       "Dit is geen MORVEL-koppelcode"},
      {"other host", "https://app.morvel.nl.evil.example/k#toestel=" + kHexCode, std::nullopt,
       "Dit is geen MORVEL-koppelcode"},
      {"other port", "https://app.morvel.nl:8443/k#toestel=" + kHexCode, std::nullopt,
       "Dit is geen MORVEL-koppelcode"},
      {"plain http", "http://app.morvel.nl/k#toestel=" + kHexCode, std::nullopt,
       "Dit is geen MORVEL-koppelcode"},
      {"user name", "https://band@app.morvel.nl/k#toestel=" + kHexCode, std::nullopt,
       "Dit is geen MORVEL-koppelcode"},
      {"no fragment", "https://app.morvel.nl/k", std::nullopt, "Scan een nieuwe QR"},
      {"fragment without equals sign", link + "toestel", std::nullopt, "Scan een nieuwe QR"},
      {"plain words", "Nieuw toestel", std::nullopt, "Scan de QR op het beheertoestel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const morvel_base::Result<Invitation> read = invitation(c.text);
    if (c.kind.has_value()) {
      // The fatal check has to come first, because the lines below dereference the result.
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->kind, *c.kind);
      EXPECT_EQ(read->code, kHexCode);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(OnboardingQr, SizesTheModulesToAtLeast320Pixels) {
  // 22 bytes need a code of 25 modules at level M, 110 bytes one of 45.
  const std::string small = "https://app.morvel.nl/";
  // 22 bytes of address and 88 of filling make the 110 bytes named above.
  const std::string large = small + std::string(88, 'x');
  const morvel_base::Result<std::string> small_svg = qr(small);
  const morvel_base::Result<std::string> large_svg = qr(large);
  ASSERT_TRUE(small_svg.has_value()) << small_svg.error();
  ASSERT_TRUE(large_svg.has_value()) << large_svg.error();
  // The drawing is the code plus four empty modules on each side: 25 + 8 = 33. Ten pixels a module
  // is the smallest whole scale that reaches 320, since 33 * 9 = 297 and 33 * 10 = 330.
  EXPECT_NE(small_svg->find("width=\"330\" height=\"330\""), std::string::npos) << *small_svg;
  EXPECT_NE(small_svg->find("viewBox=\"0 0 33 33\""), std::string::npos);
  // Here 45 + 8 = 53 modules, and 53 * 6 = 318 falls just short of 320, so the scale is 7 and the
  // side 371.
  EXPECT_NE(large_svg->find("width=\"371\" height=\"371\""), std::string::npos);
  EXPECT_NE(large_svg->find("viewBox=\"0 0 53 53\""), std::string::npos);

  // The limit lies at 2,000 bytes: 22 + 1,979 = 2,001 is refused, and 22 + 1,978 = 2,000 on the
  // next line still passes.
  EXPECT_EQ(qr(small + std::string(1979, 'x')).error(), "Ongeldig MORVEL-koppeladres");
  EXPECT_TRUE(qr(small + std::string(1978, 'x')).has_value());
  // Both addresses begin with the right scheme and host name. They are refused because no slash
  // follows it directly, which is what keeps a longer host name out.
  EXPECT_EQ(qr("https://app.morvel.nl.evil.example/k").error(), "Ongeldig MORVEL-koppeladres");
  EXPECT_EQ(qr("https://app.morvel.nl").error(), "Ongeldig MORVEL-koppeladres");
}

// Checks an envelope's proof as the service does, with python3-cryptography: the signed
// text rebuilt from its members, the payload's digest over its sorted compact JSON.
void expect_proof_verifies(const TempFolder& folder, const bj::object& envelope,
                           std::string_view label, std::string_view word) {
  const std::filesystem::path script = folder.path() / "verify.py";
  const std::filesystem::path input = folder.path() / "envelope.json";
  // The proof is the two 32-byte numbers of an ECDSA signature side by side, which the script
  // turns into the DER form that verify() takes. A wrong signature raises an exception, so "ok" is
  // printed only after a successful check. The stream is a temporary: it is flushed and closed at
  // the end of the statement, before Python opens the file.
  std::ofstream(script) << R"(import base64, hashlib, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
e = json.load(open(sys.argv[1]))
payload = json.dumps(e["payload"], separators=(",", ":"), sort_keys=True, ensure_ascii=False)
text = "\0".join([sys.argv[2], sys.argv[3], e["browser_id"], str(e["milliseconds"]), e["nonce"],
                  hashlib.sha256(payload.encode()).hexdigest()]).encode()
key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(),
                                                   base64.b64decode(e["public_key"]))
proof = base64.b64decode(e["proof"])
key.verify(utils.encode_dss_signature(int.from_bytes(proof[:32], "big"),
                                      int.from_bytes(proof[32:], "big")), text,
           ec.ECDSA(hashes.SHA256()))
print("ok")
)";
  std::ofstream(input) << bj::serialize(envelope);
  // The single quotes keep the shell from splitting the arguments, so none of them may contain a
  // single quote. Joining stderr to stdout brings a Python traceback into the failure message.
  const std::string command = "python3 '" + script.string() + "' '" + input.string() + "' '" +
                              std::string(label) + "' '" + std::string(word) + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  // A fatal failure here leaves only this helper, which is why its callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  // Reads to the end of the output before pclose() waits, so the script cannot block on a full
  // pipe.
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  // pclose() gives the wait status of the shell: 0 means that Python ran and ended normally, while
  // a missing interpreter or an exception gives another value.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST(OnboardingClient, SignsDeviceStepsWithOnePrivateKey) {
  const TempFolder folder("onboarding");
  // Neither of these two folders exists yet; the client has to make both when it first stores a
  // key.
  const std::filesystem::path data = folder.path() / "data" / "app";
  const Client client(data);

  // "status" is a step that http() sends, but not one a device signs. The refusal must come before
  // the key is made, so that a wrong call leaves no file behind.
  EXPECT_EQ(client.envelope("status", bj::object()).error(), "Onbekende koppelactie");
  EXPECT_FALSE(std::filesystem::exists(data / kKeyFileName));

  // Keys out of order at two levels, a non-ASCII letter and an escaped newline: the digest matches
  // the script's only if both sides sort, escape and encode the payload alike.
  bj::value payload =
      bj::parse(R"({"name":"Nieuw MORVEL-toestel","b":[1,"é\n"],"a":{"z":1,"y":2}})");
  const morvel_base::Result<bj::object> first = client.envelope("claim", payload);
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::filesystem::path key_file = data / kKeyFileName;
  EXPECT_EQ(mode_of(key_file), 0600u);
  const std::string key_text = file_text(key_file);
  const Identity stored = *client.identity();
  EXPECT_EQ(key_text, R"({"id":")" + stored.id + R"(","key":")" + stored.key + R"("})");
  // 184 base64 characters are 46 groups of four, room for at most 138 bytes.
  EXPECT_EQ(stored.key.size(), 184u);
  // Only the key file is left: its temporary name is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data),
                          std::filesystem::directory_iterator()),
            1);

  std::vector<std::string> names;
  // Boost.JSON walks an object in its order of insertion, so the comparison below fixes the order
  // of the members as well as their names.
  for (const auto& member : *first) {
    names.emplace_back(member.key());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"browser_id", "milliseconds", "nonce", "payload",
                                             "proof", "public_key"}));
  EXPECT_EQ(first->at("browser_id").as_string(), stored.id);
  // 64 bytes of signature take 22 base64 groups, 88 characters. An uncompressed P-256 point of 65
  // bytes needs the same 22 groups, hence the equal size of the public key.
  EXPECT_EQ(first->at("proof").as_string().size(), 88u);
  EXPECT_EQ(first->at("public_key").as_string().size(), 88u);
  EXPECT_EQ(first->at("payload"), payload);
  ASSERT_NO_FATAL_FAILURE(
      expect_proof_verifies(folder, *first, protocol::kOnboardingLabel, "claim"));

  // The same payload signed again: the identity must stay, while a new nonce gives a new signed
  // text and so another proof.
  const bj::object second = *client.envelope("claim", payload);
  EXPECT_EQ(second.at("browser_id"), first->at("browser_id"));
  EXPECT_EQ(second.at("public_key"), first->at("public_key"));
  EXPECT_NE(second.at("nonce"), first->at("nonce"));
  EXPECT_NE(second.at("proof"), first->at("proof"));

  // This step is signed under a label of its own and with the word "login", not with the step name
  // passed in. A verifier that used "native-login" would reject the proof.
  const bj::object native = *client.envelope("native-login", bj::object());
  ASSERT_NO_FATAL_FAILURE(
      expect_proof_verifies(folder, native, protocol::kNativeAdmissionLabel, "login"));
}

TEST(OnboardingClient, MakesOneKeyForRacingCallersAndEndsOnANameThatIsNoFile) {
  const TempFolder folder("onboarding");
  const Client client(folder.path());
  // Sized before the threads start, so the references they hold stay valid. Each thread writes
  // only its own string and needs no lock.
  std::vector<std::string> ids(8);
  {
    // The inner block ends the life of this vector, and each jthread joins in its destructor. The
    // ids are therefore complete before they are read below.
    std::vector<std::jthread> racers;
    for (std::string& id : ids) {
      racers.emplace_back([&client, &id] {
        const morvel_base::Result<Identity> key = client.identity();
        id = key.has_value() ? key->id : key.error();
      });
    }
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
  // Needed beside the check on the set: eight equal error texts would also make a set of one.
  EXPECT_EQ(ids[0], client.identity()->id);

  const TempFolder other("onboarding");
  // A folder under the key's name can be neither read as a key nor taken for a missing one, so the
  // client has to report it. envelope() passes on the error of identity() unchanged.
  std::filesystem::create_directory(other.path() / kKeyFileName);
  EXPECT_EQ(Client(other.path()).identity().error(), "Toestelsleutel niet leesbaar");
  EXPECT_EQ(Client(other.path()).envelope("poll", nullptr).error(), "Toestelsleutel niet leesbaar");

  struct Case {
    std::string_view name, text, error;
  };
  // A damaged key file gives an error instead of a fresh key, which would silently make the device
  // another one to the service.
  const Case damaged[] = {
      {"cut short", R"({"id":"x","ke)", "Toestelsleutel ongeldig"},
      {"key not a string", R"({"id":"x","key":1})", "Toestelsleutel ongeldig"},
      {"key not base64", R"({"id":"x","key":"nope"})", "Toestelsleutel ongeldig"},
      {"key of no P-256 document", R"({"id":"x","key":"AAAA"})", "Toestelsleutel ongeldig"},
  };
  for (const Case& c : damaged) {
    SCOPED_TRACE(c.name);
    const TempFolder broken("onboarding");
    std::ofstream(broken.path() / kKeyFileName) << c.text;
    EXPECT_EQ(Client(broken.path()).envelope("poll", nullptr).error(), c.error);
  }
  const TempFolder large("onboarding");
  // The text is well-formed JSON with string members, so only the oversized key can be the reason
  // for the refusal.
  std::ofstream(large.path() / kKeyFileName)
      << R"({"id":"x","key":")" << std::string(4096, 'A') << R"("})";
  EXPECT_EQ(Client(large.path()).identity().error(), "Toestelsleutel ongeldig");
}

TEST(OnboardingClient, KeepsThePendingStateItCanReadBack) {
  const TempFolder folder("onboarding");
  const Client client(folder.path() / "app");
  // No file yet is the normal start: it reads as JSON null, not as an error.
  EXPECT_TRUE(client.pending()->is_null());

  const bj::value state = bj::parse(R"({"step":"claim","code":"abc","at":[1,2]})");
  ASSERT_TRUE(client.save(state).has_value());
  EXPECT_EQ(*client.pending(), state);
  const std::filesystem::path file = folder.path() / "app" / kPendingFileName;
  // The members come back sorted by name, unlike in the state saved above, and without spaces. The
  // comparison of values before this does not see the order.
  EXPECT_EQ(file_text(file), R"({"at":[1,2],"code":"abc","step":"claim"})");
  EXPECT_EQ(mode_of(file), 0600u);

  // A state the reader could not take back is refused, and the saved progress stays.
  const bj::value too_large = bj::value(std::string(47'999, 'x'));  // 48,001 bytes of JSON.
  EXPECT_EQ(client.save(too_large).error(), "Koppelstatus niet opgeslagen");
  EXPECT_EQ(*client.pending(), state);
  // With its two quotation marks this is exactly 48,000 bytes, the largest state that save() takes
  // and pending() reads back.
  const bj::value largest = bj::value(std::string(47'998, 'x'));
  ASSERT_TRUE(client.save(largest).has_value());
  EXPECT_EQ(*client.pending(), largest);

  std::ofstream(file, std::ios::trunc) << "{\"step\":";
  EXPECT_EQ(client.pending().error(), "Koppelstatus ongeldig");
  // Spaces alone are no JSON either, yet the sentence differs from that of the cut-off text above:
  // the size is judged before the content.
  std::ofstream(file, std::ios::trunc) << std::string(48'001, ' ');
  EXPECT_EQ(client.pending().error(), "Koppelstatus niet beschikbaar");
}

// The service's stand-in, reached through the test transport of a headless run.
class OnboardingHttp : public ::testing::Test {
 protected:
  // The order of these members matters. They are built from top to bottom, since the server needs
  // the folder and the variables need the server's port and certificate, and destroyed in reverse,
  // so the variables go before the server they point to.
  TempFolder folder_{"onboarding-http"};
  HttpsStandIn stand_in_{folder_.path()};
  ScopedEnv headless_{"MORVEL_SHOW_HEADLESS", "1"};
  ScopedEnv port_{"MORVEL_SERVICE_TEST_PORT", std::to_string(stand_in_.port())};
  ScopedEnv ca_{"MORVEL_SERVICE_TEST_CA", stand_in_.ca_file().string()};
};

TEST_F(OnboardingHttp, AnswersTheServiceOrItsOwnSentence) {
  struct Case {
    std::string_view name;
    std::string answer;
    std::optional<std::string_view> value;  // The JSON text answered; nullopt: `error`.
    std::string_view error;
  };
  // The quotation marks bring this to 262,144 bytes, or 256 KiB. The last row has one character
  // more and must fail for its size.
  const std::string largest = "\"" + std::string(262'142, 'x') + "\"";
  // The service's own error text is used for a 500 or a 302, but not for a 404, whose body is
  // ignored in favour of a fixed sentence. In the redirect row, "Verhuisd" shows that the first
  // answer was the one read.
  const Case cases[] = {
      {"2xx", http_answer("201 Created", R"({"ok":true})"), R"({"ok":true})", ""},
      {"largest answer", http_answer("200 OK", largest), largest, ""},
      {"500 with its error", http_answer("500 Internal Server Error", R"({"error":"X"})"),
       std::nullopt, "X"},
      {"500 without", http_answer("500 Internal Server Error", "{}"), std::nullopt,
       "Koppelen is tijdelijk niet beschikbaar"},
      {"error not a string", http_answer("403 Forbidden", R"({"error":1})"), std::nullopt,
       "Koppelen is tijdelijk niet beschikbaar"},
      {"HTML", http_answer("200 OK", "<html></html>"), std::nullopt,
       "Koppelen is nu niet beschikbaar. Bestaande koppelingen blijven werken."},
      {"404", http_answer("404 Not Found", R"({"error":"X"})"), std::nullopt,
       "Aanmelden is nu niet beschikbaar. Bestaande koppelingen blijven werken."},
      {"redirect not followed",
       http_answer("302 Found", R"({"error":"Verhuisd"})",
                   "Location: https://app.morvel.nl/api/bandapp/v1/onboarding/status\r\n"),
       std::nullopt, "Verhuisd"},
      {"answer too large", http_answer("200 OK", "\"" + std::string(262'143, 'x') + "\""),
       std::nullopt, "Koppelantwoord te groot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the count at the end of the loop cover this row alone.
    stand_in_.clear_requests();
    stand_in_.set_answer(c.answer);
    const morvel_base::Result<bj::value> answer = http("poll", std::nullopt, bj::object());
    if (c.value.has_value()) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, bj::parse(*c.value));
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.error);
    }
    // One request for each row, failures included: neither a retry nor a followed redirect may add
    // a second.
    EXPECT_EQ(stand_in_.requests().size(), 1u);
  }
}

TEST_F(OnboardingHttp, SendsTheBearerTokenOnlyWithManagementSteps) {
  stand_in_.set_answer(http_answer("200 OK", "{}"));
  const Client client(folder_.path() / "app");
  // call() signs the payload and sends the envelope around it, whereas http() sends the body it is
  // given; the checks on the two bodies below rely on that difference.
  ASSERT_TRUE(client.call("claim", bj::parse(R"({"invitation":"c"})")).has_value());
  ASSERT_TRUE(http("status", std::string("T"), bj::parse(R"({"b":1,"a":2})")).has_value());
  // The token is passed here on purpose: "poll" is a device step, so the header must stay empty
  // even when the caller has a token.
  ASSERT_TRUE(http("poll", std::string("T"), bj::object()).has_value());
  ASSERT_TRUE(client.call("native-login", bj::object()).has_value());

  const std::vector<morvel_test_support::SeenRequest> seen = stand_in_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/bandapp/v1/onboarding/claim");
  EXPECT_EQ(seen[0].host, "app.morvel.nl");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].authorization, "");
  const bj::value envelope = bj::parse(seen[0].body);
  EXPECT_EQ(envelope.at("payload"), bj::parse(R"({"invitation":"c"})"));
  EXPECT_EQ(seen[1].target, "/api/bandapp/v1/onboarding/status");
  EXPECT_EQ(seen[1].authorization, "Bearer T");
  EXPECT_EQ(seen[1].body, R"({"a":2,"b":1})");
  EXPECT_EQ(seen[2].authorization, "");
  EXPECT_EQ(seen[3].target, "/api/bandapp/v1/native/login");

  // Refused before any traffic.
  stand_in_.clear_requests();
  // 47,999 characters and two quotation marks are 48,001 bytes, one over the limit. An oversized
  // body gets the same sentence as an unknown step.
  EXPECT_EQ(http("poll", std::nullopt, bj::value(std::string(47'999, 'x'))).error(),
            "Onbekende koppelactie");
  EXPECT_EQ(http("unlink", std::nullopt, bj::object()).error(), "Onbekende koppelactie");
  EXPECT_TRUE(stand_in_.requests().empty());
  // At exactly 48,000 bytes the body is sent. This has to follow the check for no requests, since
  // it makes one.
  EXPECT_TRUE(http("poll", std::nullopt, bj::value(std::string(47'998, 'x'))).has_value());
}

TEST_F(OnboardingHttp, NeedsTheInternetWhenNobodyAnswers) {
  // The port variable still names the stopped server, so the request fails for lack of an answer
  // and not for lack of a setting.
  stand_in_.stop();
  EXPECT_EQ(http("poll", std::nullopt, bj::object()).error(),
            "Koppelen heeft internet nodig. Bestaande gegevens blijven behouden.");
}

}  // namespace
}  // namespace morvel_browser_bridge::onboarding
