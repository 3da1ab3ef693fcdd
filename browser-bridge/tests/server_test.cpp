// Asio's inlined scheduler code trips GCC's -Wnull-dereference (a false alarm inside the
// library's own headers); the bridge's header brings Asio in.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "browser-bridge/src/server.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "base/src/clock.h"
#include "base/src/files.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "browser-bridge/tests/recording_handler.h"
#include "test_support/eventually.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using morvel_base::Result;
using morvel_test_support::TempFolder;
using morvel_test_support::TestPki;

// The tests' wall clock stands still at the moment they start: the test authority's
// certificates are valid around the real time.
const std::uint64_t kNow =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
// Links are keyed by their own id, so tests give this one browser id to many links at once.
constexpr std::string_view kBrowser = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b";

// Reads up to twice the state limit, which leaves room for any state that save accepts.
std::string contents(const fs::path& path) {
  return morvel_base::files::read_file(path, 2 * kMaxStateBytes).value();
}

// A bridge on a state file in a temporary folder, at a fixed wall clock.
class BridgeService : public ::testing::Test {
 protected:
  // With the clock fixed at kNow, expiry times can be compared exactly, without a margin for the
  // time a test takes.
  BridgeService()
      : clock_(std::chrono::system_clock::time_point(std::chrono::seconds(kNow))),
        handler_(std::make_shared<RecordingHandler>()) {}

  fs::path path() const { return folder_.path() / "browser-bridge.json"; }

  // Writes `config` as the saved state and opens the bridge on it.
  std::unique_ptr<Service> open(const Config& config) {
    // Saving first makes the bridge start from a file, as after a restart. The service comes from
    // the identity, since load refuses a file of another service.
    EXPECT_TRUE(save(path(), config).has_value());
    return open(config.identity.service);
  }
  // Writes nothing beforehand: the bridge meets whatever the file holds, or makes a fresh state
  // when there is none. A test that opens it again this way checks what survived on disk.
  std::unique_ptr<Service> open(std::string_view service = "setlist") {
    // bind_ is read at this moment, so a test that wants another port must change it before
    // calling open.
    Result<std::unique_ptr<Service>> made = Service::create(service, path(), handler_, bind_);
    EXPECT_TRUE(made.has_value()) << made.error();
    return made.has_value() ? std::move(*made) : nullptr;
  }
  // Stays in memory until open saves it. The spec sets properties of the bundle such as its role,
  // which decides whom a mix bridge may pair.
  Config installed(std::string_view service = "setlist", TestPki::BundleSpec spec = {}) {
    Config config;
    config.identity = testing::installed_bridge(pki_, service, spec);
    return config;
  }
  // A browser's public key: the uncompressed point of a fresh key, in base64.
  std::string browser_key() const {
    const TestPki::KeyedLeaf leaf = pki_.leaf_with_new_key({"browser.test", {}});
    return morvel_base::base64::encode(TestPki::public_point(leaf.key));
  }
  // The port of the bridge's running web server, once it serves (0 when it never does).
  static std::uint16_t serving_port(Service& service) {
    // The port is 0 until the server listens, which happens some time after create returns. Tests
    // that need a serving bridge wait here first.
    EXPECT_TRUE(morvel_test_support::eventually([&] { return service.inner()->port.load() != 0; }));
    return service.inner()->port.load();
  }
  static bj::value status_of(Service& service) {
    Result<bj::value> status = service.status();
    EXPECT_TRUE(status.has_value()) << status.error();
    return status.has_value() ? *status : bj::value();
  }

  // Declared first and so destroyed last: the folder outlives the other members.
  const TempFolder folder_{"bridge-service"};
  morvel_base::clock::ScopedWallClock clock_;
  const TestPki pki_;
  std::shared_ptr<RecordingHandler> handler_;
  // The web server's test bind: a free port of 127.0.0.1, no advertisement.
  std::optional<boost::asio::ip::tcp::endpoint> bind_ =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
};

// Runs each case against a new bridge and checks that a refused action leaves the state file byte
// for byte the same.
TEST_F(BridgeService, EachRefusalAnswersItsSentence) {
  // Two mix bridges that differ only in role: the admin may choose any roster member, while
  // Ravik's may pair only Ravik.
  Config mix_admin = installed("mix", {.role = "admin"});
  Config mix_ravik = installed("mix", {.role = "Ravik"});
  Config setlist = installed();
  // A live link makes the unknown-link case fail on its id and not on an empty list.
  setlist.issued["link"] = Issued{std::string(kBrowser), "Tablet", {}, kNow + 100};
  struct Case {
    std::string_view name;
    const Config* config;  // Null: a fresh bridge without bundle.
    std::string_view action;
    std::string_view body;
    std::string_view sentence;
  };
  // The cases that use the free port do not wait for the server. Their sentence must therefore win
  // whether or not it serves yet, which puts the bundle and member checks ahead of the serving
  // check.
  const Case cases[] = {
      {"pair without bundle", nullptr, "bridge/pair", "{}",
       "Verbind deze app thuis eenmaal met de online bibliotheek om de webbrug in te richten"},
      {"setlist pair with member", &setlist, "bridge/pair", R"({"member":"Harlo"})",
       "Kies een Diredadi-koppeling"},
      {"mix pair without member", &mix_admin, "bridge/pair", "{}",
       "Kies de toegestane persoonlijke mix"},
      {"mix member in other case", &mix_admin, "bridge/pair", R"({"member":"harlo"})",
       "Kies de toegestane persoonlijke mix"},
      {"mix member off the roster", &mix_admin, "bridge/pair", R"({"member":"Henk"})",
       "Kies de toegestane persoonlijke mix"},
      {"mix role of another member", &mix_ravik, "bridge/pair", R"({"member":"Harlo"})",
       "Kies de toegestane persoonlijke mix"},
      {"mix admin, not serving yet", &mix_admin, "bridge/pair", R"({"member":"Harlo"})",
       "De lokale brug start nog; probeer opnieuw"},
      {"mix own member, not serving yet", &mix_ravik, "bridge/pair", R"({"member":"Ravik"})",
       "De lokale brug start nog; probeer opnieuw"},
      {"setlist, not serving yet", &setlist, "bridge/pair", "{}",
       "De lokale brug start nog; probeer opnieuw"},
      {"enable with a text", &setlist, "bridge/enable", R"({"enabled":"true"})", "Kies aan of uit"},
      {"enable without value", &setlist, "bridge/enable", "{}", "Kies aan of uit"},
      {"revoke without id", &setlist, "bridge/revoke", "{}", "Koppeling ontbreekt"},
      {"revoke with a number", &setlist, "bridge/revoke", R"({"id":7})", "Koppeling ontbreekt"},
      {"revoke of an unknown link", &setlist, "bridge/revoke", R"({"id":"other"})",
       "Onbekende webkoppeling"},
      {"install of half a bundle", &setlist, "bridge/install-certificate", R"({"id":"x"})",
       "Brugcertificaat ongeldig"},
      {"unknown action", &setlist, "bridge/reset", "{}", "Onbekende webbrugfunctie"},
  };
  // "Not serving yet" holds while another listener keeps the web server's port: the server
  // cannot start however fast the machine is.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The holder keeps listening on it until the test
  // ends.
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Kept aside because the loop overwrites bind_ for the cases that must not serve.
  const auto free_port = bind_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the case with a null config would load the state left by the case before it.
    fs::remove(path());
    // The expected sentence itself picks the port: the held one for the cases that need a server
    // that is not up, the free one for the others.
    const bool not_serving = c.sentence == "De lokale brug start nog; probeer opnieuw";
    bind_ = not_serving ? std::optional(holder.local_endpoint()) : free_port;
    std::unique_ptr<Service> service = c.config != nullptr ? open(*c.config) : open("setlist");
    ASSERT_NE(service, nullptr);
    // Read after opening, because opening without a state file already writes one.
    const std::string before = contents(path());
    const Result<bj::value> answer = service->api(c.action, bj::parse(c.body));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.sentence);
    EXPECT_EQ(contents(path()), before);
  }
}

TEST_F(BridgeService, OnboardingRefusesBadNamesAndSavesNothingBeforeTheServerServes) {
  // The web server cannot start while another listener holds its port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  bind_ = holder.local_endpoint();
  std::unique_ptr<Service> service = open(installed());
  const std::string key = browser_key();
  // One character over the limit of 80, then three control characters: a tab, DEL, and U+0085,
  // which takes the two bytes C2 85 in UTF-8. The last one shows that looking for bytes below 0x20
  // is not enough.
  for (const std::string& name : {std::string(81, 'a'), std::string("Tab\tlet"),
                                  std::string("Del\x7f"), std::string("C1 \xc2\x85")}) {
    SCOPED_TRACE(name);
    const Result<bj::value> refused = service->onboard_browser(kBrowser, key, name, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Ongeldige toestelnaam");
  }
  const std::string before = contents(path());
  // Eighty characters are allowed, so this call passes the name check and is stopped by the
  // missing server.
  const Result<bj::value> early = service->onboard_browser(kBrowser, key, std::string(80, 'a'), {});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), "Webbrug start nog; probeer opnieuw");
  EXPECT_EQ(contents(path()), before);
  // The refused link must be absent from memory as well as from the file.
  EXPECT_TRUE(status_of(*service).at("devices").as_array().empty());
  // The worker reports the occupied port in its own time, so the status is polled.
  EXPECT_TRUE(morvel_test_support::eventually([&] {
    return status_of(*service).at("error") == bj::value("Poort voor webkoppeling is bezet");
  }));

  holder.close();  // The worker's next try binds.
  const std::uint16_t port = serving_port(*service);
  Result<bj::value> admitted =
      service->onboard_browser(kBrowser, key, std::string(80, 'a'), std::string());
  // An empty member is no roster member: the grant rules refuse it.
  EXPECT_FALSE(admitted.has_value());
  // No member at all is right for a setlist bridge, unlike the empty string above. The empty
  // device name is accepted too.
  admitted = service->onboard_browser(kBrowser, key, "", std::nullopt);
  ASSERT_TRUE(admitted.has_value()) << admitted.error();
  const Result<grants::Grant> grant = grants::Grant::read(admitted->at("grant"));
  ASSERT_TRUE(grant.has_value()) << grant.error();
  // The grant is verified against the identity read from disk, so the answer and the saved state
  // must belong together.
  const Config saved = load(path(), "setlist").value();
  const Result<grants::Claims> claims = grant->verify(saved.identity);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_TRUE(claims->writable);
  // The signed id is the key of the saved link; a later revocation has to name that same id.
  EXPECT_EQ(saved.issued.at(claims->id).browser, kBrowser);
  EXPECT_EQ(admitted->at("root"), bj::value(saved.identity.bundle->root_hash));
  const bj::array& endpoints = admitted->at("endpoints").as_array();
  ASSERT_EQ(endpoints.size(), 1u);
  // The port is the one the server really listens on. Objects compare without regard to key order,
  // so only the contents count here.
  EXPECT_EQ(endpoints[0], bj::value({{"host", protocol::host_name(saved.identity.id, "setlist")},
                                     {"id", saved.identity.id},
                                     {"namespace", "band"},
                                     {"port", port},
                                     {"root", saved.identity.bundle->root_hash},
                                     {"service", "setlist"}}));
}

// Makes two pairing links in a row. The second must replace the first code, and the link, the
// answer and the stored pairing must agree with each other.
TEST_F(BridgeService, APairingLinkCarriesItsPayloadAndAQrCodeAndReplacesTheLastCode) {
  std::unique_ptr<Service> service = open(installed());
  const std::uint16_t port = serving_port(*service);
  const Result<bj::value> first = service->api("bridge/pair", bj::object());
  ASSERT_TRUE(first.has_value()) << first.error();
  // Copied out now, because the next pairing overwrites the stored value.
  const std::string first_hash = service->inner()->pairing.lock().value()->value().hash;
  const Result<bj::value> paired = service->api("bridge/pair", bj::value({{"writable", false}}));
  ASSERT_TRUE(paired.has_value()) << paired.error();
  EXPECT_EQ(paired->at("expires"), bj::value(kNow + 600));
  EXPECT_TRUE(paired->at("member").is_null());

  const std::string url(paired->at("url").as_string());
  // The payload follows the #, a part of the address that browsers do not send to the web server.
  const std::string prefix = "https://app.morvel.nl/apps/diredadi/#koppelen=";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  const std::optional<std::vector<std::uint8_t>> decoded =
      morvel_base::base64::decode_url(url.substr(prefix.size()));
  ASSERT_TRUE(decoded.has_value());
  const bj::array payload = bj::parse(std::string(decoded->begin(), decoded->end())).as_array();
  const Config saved = load(path(), "setlist").value();
  // The payload is an array read by position, so moving or inserting an item changes the meaning
  // of those after it.
  ASSERT_EQ(payload.size(), 8u);
  EXPECT_EQ(payload[0], bj::value(2));
  EXPECT_EQ(payload[1], bj::value("setlist"));
  EXPECT_EQ(payload[2], bj::value(saved.identity.id));
  EXPECT_EQ(payload[3], bj::value(port));
  EXPECT_EQ(payload[4], bj::value(saved.identity.bundle->root_hash));
  EXPECT_EQ(payload[5], bj::value("band"));
  EXPECT_EQ(payload[7], bj::value(kNow + 600));
  // The link is where the code itself travels. The bridge can later recognise it only by hashing
  // what a browser presents.
  const std::string code(payload[6].as_string());
  ASSERT_EQ(code.size(), 64u);
  const Pairing pairing = service->inner()->pairing.lock().value()->value();
  EXPECT_EQ(pairing.hash, identity::hash(code));  // Only the hash is kept.
  EXPECT_NE(pairing.hash, first_hash);
  EXPECT_FALSE(pairing.writable);
  EXPECT_EQ(pairing.expires, kNow + 600);

  const std::string qr(paired->at("qr").as_string());
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(qr.rfind("<svg", 0), 0u);
  const std::size_t width = qr.find("width=\"");
  ASSERT_NE(width, std::string::npos);
  // Seven characters are skipped, the length of width=", and the number ends at the closing quote:
  // width="328" would give 328.
  EXPECT_GE(std::stoul(qr.substr(width + 7)), 320u);
}

// Fills the bridge to its cap of 128 links twice, once with live but revoked links and once with
// expired ones, and tries both ways of adding one.
TEST_F(BridgeService, TheCapCountsRevokedLinksButExpiredOnesMakeRoom) {
  Config expired = installed();
  for (int i = 0; i < 128; ++i) {
    // Expired by one second. Starting at 1000 keeps the ids at four digits, from link-1000 to
    // link-1127.
    expired.issued["link-" + std::to_string(1000 + i)] =
        Issued{std::string(kBrowser), "", {}, kNow - 1};
  }
  Config revoked = expired;
  // The copy differs in two ways: its links are live for another hour, and this bridge has revoked
  // them. They still fill the cap, so revoking a link does not free its place.
  for (auto& [id, link] : revoked.issued) {
    link.expires = kNow + 3600;
    revoked.revoked.push_back(Revocation{id, revoked.identity.id, kNow, "s", "c", "i"});
  }
  {
    std::unique_ptr<Service> service = open(revoked);
    // Waiting for the server rules out the sentence for a bridge that is still starting.
    ASSERT_NE(serving_port(*service), 0);
    const Result<bj::value> full = service->api("bridge/pair", bj::object());
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(),
              "Er zijn maximaal 128 webkoppelingen mogelijk. Bestaande toegang blijft behouden.");
    const Result<bj::value> onboard = service->onboard_browser(kBrowser, browser_key(), "", {});
    ASSERT_FALSE(onboard.has_value());
    EXPECT_EQ(onboard.error(), "Maximaal 128 webkoppelingen");
  }
  {
    std::unique_ptr<Service> service = open(expired);
    ASSERT_NE(serving_port(*service), 0);
    const Result<bj::value> paired = service->api("bridge/pair", bj::object());
    ASSERT_TRUE(paired.has_value()) << paired.error();
    // Pairing only hands out a code and adds no link, so once the expired ones are gone the saved
    // list is empty.
    EXPECT_TRUE(load(path(), "setlist").value().issued.empty());
  }
  {
    // Opening saves the 128 expired links again, so onboarding meets a full list and not the one
    // the block above emptied.
    std::unique_ptr<Service> service = open(expired);
    ASSERT_NE(serving_port(*service), 0);
    const Result<bj::value> admitted = service->onboard_browser(kBrowser, browser_key(), "", {});
    ASSERT_TRUE(admitted.has_value()) << admitted.error();
    // The one link left is the new one.
    EXPECT_EQ(load(path(), "setlist").value().issued.size(), 1u);
  }
}

// Follows one revocation through the handler, the status, the saved file and the signature, and
// then repeats it.
TEST_F(BridgeService, ARevocationIsSignedOnceByThisBridgeWhateverOthersRevoked) {
  Config config = installed();
  config.issued["link"] = Issued{std::string(kBrowser), "Tablet", {}, kNow + 100};
  config.issued["kept"] = Issued{std::string(kBrowser), "Laptop", std::string("Harlo"), kNow + 100};
  // Another bridge of the band revoked the same grant; an own revocation of long ago has
  // outlived any grant it could name.
  config.revoked.push_back(Revocation{"link", "other-bridge", kNow - 10, "s", "c", "i"});
  // 15'552'000 seconds is 180 days, and this revocation is one second older.
  config.revoked.push_back(
      Revocation{"ancient", config.identity.id, kNow - 15'552'001, "s", "c", "i"});
  std::unique_ptr<Service> service = open(config);
  // On opening, the handler hears the live grants before the revocations. The ancient revocation
  // is still passed on here and disappears from the file with the next change.
  EXPECT_EQ(handler_->calls(),
            (std::vector<std::string>{"resume", "grants " + config.identity.id + " kept link",
                                      "revoke other-bridge link",
                                      "revoke " + config.identity.id + " ancient"}));
  // Forgets the calls made on opening, so the later check sees only those of the revoke.
  handler_->clear();
  const bj::value before = status_of(*service);
  // Devices come in id order, so index 1 is "link", after "kept". The other bridge's revocation
  // does not count as one made here.
  EXPECT_EQ(before.at("devices").at(1).at("revoked"), bj::value(false));

  // This bridge adds its own revocation beside the foreign one for the same grant; the two differ
  // in issuer.
  const Result<bj::value> revoked = service->api("bridge/revoke", bj::value({{"id", "link"}}));
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  EXPECT_EQ(revoked->at("devices").at(1).at("id"), bj::value("link"));
  EXPECT_EQ(revoked->at("devices").at(1).at("revoked"), bj::value(true));
  EXPECT_EQ(revoked->at("devices").at(0).at("revoked"), bj::value(false));
  EXPECT_EQ(handler_->calls(),
            (std::vector<std::string>{"revoke " + config.identity.id + " link"}));

  const Config saved = load(path(), "setlist").value();
  ASSERT_EQ(saved.revoked.size(), 2u);  // The ancient one is gone, the other bridge's kept.
  EXPECT_EQ(saved.revoked[0].issuer, "other-bridge");
  const Revocation& own = saved.revoked[1];
  EXPECT_EQ(own.id, "link");
  EXPECT_EQ(own.issuer, saved.identity.id);
  EXPECT_EQ(own.at, kNow);
  // The certificates are stored with the revocation, so its signature can be checked later from
  // the root alone, even when the bridge has moved on to another bundle.
  EXPECT_EQ(own.certificate, saved.identity.bundle->certificate);
  EXPECT_EQ(own.intermediate, saved.identity.bundle->intermediate);
  const identity::Bundle& bundle = *saved.identity.bundle;
  // The chain is checked at the time of the revocation and for this bridge's host name, which ties
  // the key to the issuer named in it.
  const Result<identity::VerifiedLeaf> leaf =
      identity::verify_leaf_at(bundle.root, own.intermediate, own.certificate,
                               protocol::host_name(saved.identity.id, "setlist"), kNow);
  ASSERT_TRUE(leaf.has_value()) << leaf.error();
  // The signed text covers issuer, grant id and time, so a change to any of these three breaks the
  // signature.
  EXPECT_TRUE(identity::verify_signature(leaf->public_key,
                                         TestPki::revocation_text(own.issuer, "link", own.at),
                                         own.signature)
                  .has_value());

  // Revoked here already: nothing more is written, the assistant still hears of it.
  handler_->clear();
  // A second signing would add another entry to the file, so equal bytes show that none was made.
  const std::string written = contents(path());
  ASSERT_TRUE(service->api("bridge/revoke", bj::value({{"id", "link"}})).has_value());
  EXPECT_EQ(contents(path()), written);
  EXPECT_EQ(handler_->calls(),
            (std::vector<std::string>{"revoke " + config.identity.id + " link"}));
}

TEST_F(BridgeService, AChangeThatWouldOverfillTheFileLeavesFileAndMemory) {
  Config config = installed();
  // Saved with an empty name first, so that to_text can measure the rest. If that takes 700 bytes,
  // the name gets the limit minus 800 and the file ends 100 bytes below the limit.
  config.issued["link"] = Issued{std::string(kBrowser), "", {}, kNow + 1};
  // A name that leaves less room than one revocation takes.
  config.issued["link"].name = std::string(kMaxStateBytes - to_text(config).size() - 100, 'a');
  std::unique_ptr<Service> service = open(config);
  // The state still fits as it is, so opening succeeds and the revocation is what goes over.
  const std::string before = contents(path());
  const Result<bj::value> revoked = service->api("bridge/revoke", bj::value({{"id", "link"}}));
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error(), "Brugtoegangshistorie is vol; bestaande koppelingen behouden");
  EXPECT_EQ(contents(path()), before);
  // Memory must follow the file: a link shown as revoked without a saved revocation would be valid
  // again after a restart.
  EXPECT_EQ(status_of(*service).at("devices").at(0).at("revoked"), bj::value(false));
  EXPECT_TRUE(service->inner()->config.lock().value()->revoked.empty());
}

// Starts with a bridge without a bundle, then takes an installed one through sleep and switch,
// waiting for the web server at each turn.
TEST_F(BridgeService, TheStatusShowsBundleSleepAndSwitch) {
  std::unique_ptr<Service> bare = open("setlist");
  const bj::value plain = status_of(*bare);
  const std::string id(plain.at("id").as_string());
  EXPECT_EQ(plain.at("host"), bj::value(protocol::host_name(id, "setlist")));
  EXPECT_EQ(plain.at("service"), bj::value("setlist"));
  EXPECT_EQ(plain.at("ready"), bj::value(false));
  EXPECT_EQ(plain.at("enabled"), bj::value(true));
  EXPECT_EQ(plain.at("error"), bj::value(""));
  // These keys stay in the answer with a null value, so a reader need not tell a missing key from
  // an empty one.
  for (const std::string_view key : {"expires_at", "profile_url", "root_hash", "role"}) {
    EXPECT_TRUE(plain.at(key).is_null()) << key;
  }
  EXPECT_TRUE(plain.at("local_ipv4").is_array());
  EXPECT_FALSE(plain.as_object().contains("local_port"));
  // The first bridge is closed before another one opens on the same file.
  bare.reset();

  const Config config = installed();
  std::unique_ptr<Service> service = open(config);
  const std::uint16_t port = serving_port(*service);
  const bj::value serving = status_of(*service);
  EXPECT_EQ(serving.at("ready"), bj::value(true));
  EXPECT_EQ(serving.at("port"), bj::value(port));
  EXPECT_EQ(serving.at("root_hash"), bj::value(config.identity.bundle->root_hash));
  EXPECT_EQ(serving.at("expires_at"), bj::value(config.identity.bundle->expires_at));
  EXPECT_EQ(serving.at("profile_url"), bj::value(config.identity.bundle->profile_url));
  EXPECT_EQ(serving.at("role"), bj::value("library"));

  handler_->clear();
  // The pause and the switch stop the running web server; it serves again after either.
  const auto stopped = [&] {
    // The port goes back to 0 once the server has stopped. That happens after the call returns,
    // hence the polling.
    return morvel_test_support::eventually([&] { return service->inner()->port.load() == 0; });
  };
  service->suspend(true);
  EXPECT_TRUE(stopped());
  const bj::value asleep = status_of(*service);
  EXPECT_EQ(asleep.at("sleeping"), bj::value(true));
  EXPECT_EQ(asleep.at("ready"), bj::value(false));
  service->suspend(false);
  // Ready is checked only after the port is back, since waking up does not serve at once.
  EXPECT_NE(serving_port(*service), 0);
  EXPECT_EQ(status_of(*service).at("ready"), bj::value(true));

  const Result<bj::value> off = service->api("bridge/enable", bj::value({{"enabled", false}}));
  ASSERT_TRUE(off.has_value()) << off.error();
  EXPECT_EQ(off->at("enabled"), bj::value(false));
  EXPECT_TRUE(stopped());
  // Read from disk: the switch is saved and would survive a restart, unlike the server's port.
  EXPECT_FALSE(load(path(), "setlist").value().enabled);
  const Result<bj::value> on = service->api("bridge/enable", bj::value({{"enabled", true}}));
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_EQ(on->at("enabled"), bj::value(true));
  // The first pair comes from the sleep and the second from the switch, so both reach the handler
  // in the same way.
  EXPECT_EQ(handler_->calls(), (std::vector<std::string>{"pause", "resume", "pause", "resume"}));
  service.reset();
  // Destroying the bridge pauses the handler one last time. The fixture shares ownership of the
  // handler, so its calls can still be read.
  EXPECT_EQ(handler_->calls().back(), "pause");
}

TEST_F(BridgeService, ACertificateRequestIsSignedInstalledAndKeptAcrossARestart) {
  std::unique_ptr<Service> service = open("setlist");
  const Result<bj::value> request = service->api("bridge/certificate-request", bj::object());
  ASSERT_TRUE(request.has_value()) << request.error();
  // A bridge without a bundle has no role to ask for. The renewal at the end does carry one, taken
  // from the installed bundle.
  EXPECT_FALSE(request->as_object().contains("role"));
  EXPECT_FALSE(request->as_object().contains("lan_ipv4"));  // No local access server here.
  // The test authority signs the request as an outside party would, from its JSON text. The
  // private key stays with the bridge.
  const std::string bundle = pki_.bundle_for_request(bj::serialize(*request), {});
  ASSERT_FALSE(bundle.empty());
  const Result<bj::value> installed = service->api("bridge/install-certificate", bj::parse(bundle));
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(installed->at("root_hash"), bj::value(pki_.root_hash()));
  EXPECT_EQ(installed->at("role"), bj::value("library"));
  service.reset();
  // Opened without writing a config, so the root hash can come only from what the installation
  // saved.
  std::unique_ptr<Service> again = open("setlist");
  EXPECT_EQ(status_of(*again).at("root_hash"), bj::value(pki_.root_hash()));
  const Result<bj::value> renewal = again->certificate_request();
  ASSERT_TRUE(renewal.has_value());
  EXPECT_EQ(renewal->at("role"), bj::value("library"));
}

TEST_F(BridgeService, ConcurrentAdmissionsAndSwitchesLoseNoLink) {
  // The state file under load, not the web server: its port is held by another listener, so
  // the switches do not start and stop it, and the port onboarding needs is set here.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  bind_ = holder.local_endpoint();
  std::unique_ptr<Service> service = open(installed());
  // Stands in for a running server, so that onboarding gets past its serving check while the held
  // port keeps the real one from starting.
  service->inner()->port.store(17770);
  const std::string key = browser_key();
  std::vector<std::thread> threads;
  // Six threads of ten rounds admit 60 links, which stays below the cap of 128.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(service->onboard_browser(kBrowser, key, "Toestel", {}).has_value());
        // Neighbouring threads send opposite values in the same round: thread 0 starts with on and
        // thread 1 with off. The switches thus keep rewriting the file between the admissions.
        EXPECT_TRUE(
            service->api("bridge/enable", bj::value({{"enabled", (t + i) % 2 == 0}})).has_value());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const Config saved = load(path(), "setlist").value();
  // A switch that saved an outdated copy of the state would erase a link admitted meanwhile, and
  // the count would fall below 60.
  EXPECT_EQ(saved.issued.size(), 60u);
  EXPECT_EQ(status_of(*service).at("devices").as_array().size(), 60u);
  // Which switch came last depends on the threads, so the file is compared with memory and not
  // with a fixed value.
  EXPECT_EQ(bj::value(saved.enabled), status_of(*service).at("enabled"));
}

TEST(BridgeAddresses, AdvertiseSetsThePortOfTheServiceAndTheSortedAddresses) {
  // The list depends on the machine and may be empty; what is checked is its limit of eight, its
  // order and the absence of loopback addresses.
  const std::vector<std::string> list = local::addresses();
  EXPECT_LE(list.size(), 8u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  for (const std::string& address : list) {
    EXPECT_NE(address.rfind("127.", 0), 0u) << address;
  }
  // Both keys already hold other values, and lan_ipv4 even another type, so advertise has to
  // replace them and not just fill gaps.
  bj::object setlist = {{"local_http_port", 1}, {"lan_ipv4", "old"}};
  local::advertise(setlist, "setlist");
  EXPECT_EQ(setlist.at("local_http_port"), bj::value(17775));
  EXPECT_TRUE(setlist.at("lan_ipv4").is_array());
  // Starts empty, so here the keys have to be added. The port differs by service: 17774 for mix
  // against 17775 for setlist.
  bj::object other;
  local::advertise(other, "mix");
  EXPECT_EQ(other.at("local_http_port"), bj::value(17774));
}

TEST(BridgeSocketAddress, ReadsIpv4AndBracketedIpv6WithAPort) {
  // Port 0 is accepted; it is the value that asks the system for a free port when binding.
  EXPECT_EQ(parse_socket_address("127.0.0.1:0")->port(), 0);
  EXPECT_EQ(parse_socket_address("[::1]:17770")->port(), 17770);
  // IPv6 needs brackets, since in ::1:80 the port cannot be told from the address, and IPv4 may
  // not have them. Names are not looked up, 65536 is one above the highest port, and 8x has a
  // character left over after the number.
  for (const std::string_view bad : {"", "127.0.0.1", "127.0.0.1:", "::1:80", "host:80",
                                     "127.0.0.1:65536", "127.0.0.1:8x", "[127.0.0.1]:80"}) {
    EXPECT_FALSE(parse_socket_address(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace morvel_browser_bridge::server
