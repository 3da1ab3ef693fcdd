#include "browser-bridge/src/mdns.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/src/base64.h"
#include "base/src/files.h"
#include "base/src/uuid.h"
#include "browser-bridge/src/grants.h"
#include "browser-bridge/src/protocol.h"
#include "browser-bridge/src/web_bridge.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "browser-bridge/tests/recording_handler.h"
#include "test_support/eventually.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::server {
namespace {

namespace session_event = morvel_output::session_event;
using Known = morvel_base::Guarded<std::map<std::string, Endpoint>>;
using morvel_test_support::eventually;

// 64 characters is the one root length the cases below see accepted; 63 and 65 are refused.
const std::string kRoot(64, 'a');

// A bridge's announcement as the daemon resolves it.
session_event::Resolved announced(const std::string& id, std::string service = "setlist",
                                  std::string root = kRoot, std::uint16_t port = 17770) {
  // The defaults give an announcement that mdns::file keeps, so a test changes just the part it is
  // about. The instance name, the TXT entries and the host all carry the same id and service, and
  // the refusal cases work by making one of them disagree.
  session_event::Resolved resolved;
  resolved.service = service + "-" + id + "._morvel-web._tcp.local";
  resolved.port = port;
  resolved.addresses = {boost::asio::ip::make_address_v4("192.168.1.20")};
  // "namespace" has to stay the last entry: the case without a namespace drops it with pop_back.
  resolved.txt = {{"id", id}, {"service", service}, {"root", root}, {"namespace", "band"}};
  resolved.host = protocol::host_name(id, service);
  return resolved;
}

std::size_t count(Known& known) { return (*lock(known))->size(); }

// Whether the band's "setlist" bridges known to `inner` come to hold the bridge `id` within
// 30 s, the time a browse in the namespaces takes to hear it.
bool lists_within_30_seconds(Inner& inner, const identity::Bundle& bundle, const std::string& id) {
  // Asks again every 100 ms and stops at the first hit, so the full 30 s pass only when the bridge
  // is never listed.
  return eventually(
      [&] {
        // Goes through endpoints(), which selects by root, namespace and service, and not through
        // the raw map. A bridge that was filed under another band would therefore not count here.
        for (const Endpoint& e : endpoints(inner, bundle.root_hash, bundle.namespace_, "setlist")) {
          if (e.id == id) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
}

// Each row changes one property of a valid announcement and says whether mdns::file should keep
// it. The rows on either side of a limit pin it: port 1024 is kept and 1023 refused, and a root
// passes at 64 characters but not at 63 or 65.
TEST(MdnsFile, KeepsOnlyTheBridgesAnAnnouncementCanName) {
  const std::string id = morvel_base::uuid::new_v4();
  struct Case {
    std::string_view name;
    session_event::Resolved resolved;
    bool kept;
  };
  session_event::Resolved dotted = announced(id);
  dotted.host += ".";
  session_event::Resolved wrong_host = announced(id);
  // A well-formed host name, but built from a fresh id, so it disagrees with the id in the TXT
  // entries and the announcement is dropped.
  wrong_host.host = protocol::host_name(morvel_base::uuid::new_v4(), "setlist");
  session_event::Resolved other_service_host = announced(id);
  other_service_host.host = protocol::host_name(id, "mix");
  session_event::Resolved no_namespace = announced(id);
  no_namespace.txt.pop_back();
  session_event::Resolved bad_id = announced("not-a-uuid");
  const Case cases[] = {
      {"setlist", announced(id), true},
      {"mix", announced(id, "mix"), true},
      {"host with its final dot", dotted, true},
      {"without namespace", no_namespace, true},
      {"lowest port", announced(id, "setlist", kRoot, 1024), true},
      {"port 1023", announced(id, "setlist", kRoot, 1023), false},
      {"root of 63", announced(id, "setlist", std::string(63, 'a')), false},
      {"root of 65", announced(id, "setlist", std::string(65, 'a')), false},
      {"other service", announced(id, "web"), false},
      {"another bridge's host", wrong_host, false},
      {"host of the other service", other_service_host, false},
      {"id no UUID", bad_id, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh map for each row, so that the count is exactly 1 or 0 and no earlier row can hide a
    // refusal.
    Known known{"lock"};
    mdns::file(known, c.resolved);
    ASSERT_EQ(count(known), c.kept ? 1u : 0u);
    if (c.kept) {
      const Endpoint& kept = (*lock(known))->at(id);
      // Shows that the host is stored without a final dot. For the dotted row the event held the
      // host name plus ".", and had that been stored as it came, the left side would end in two
      // dots.
      EXPECT_EQ(kept.host + ".", protocol::host_name(id, kept.service) + ".");
      EXPECT_EQ(kept.port, c.resolved.port);
      EXPECT_EQ(kept.root, kRoot);
      EXPECT_EQ(kept.addresses, std::vector<std::string>{"192.168.1.20"});
    }
  }
}

// Fills the map to kMaxEndpoints and then tries the three things that can still happen: a new id
// is turned away, a known id is updated in place, and a removal frees its entry. An event of
// another kind leaves the map alone.
TEST(MdnsFile, AFullMapTakesOnlyKnownIdsAndARemovalTakesItsBridgeOut) {
  Known known{"lock"};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxEndpoints; ++i) {
    ids.push_back(morvel_base::uuid::new_v4());
    mdns::file(known, announced(ids.back()));
  }
  mdns::file(known, announced(morvel_base::uuid::new_v4()));
  EXPECT_EQ(count(known), kMaxEndpoints);
  // The same id with port 18000 instead of 17770: being full must not stop a known bridge from
  // changing its port.
  mdns::file(known, announced(ids[3], "setlist", kRoot, 18000));
  EXPECT_EQ((*lock(known))->at(ids[3]).port, 18000);

  // A removal carries just the full instance name, in the form announced() builds: service,
  // hyphen, id, then the type and domain. The entry to erase has to be found from that name.
  mdns::file(known, session_event::Removed{"setlist-" + ids[3] + "._morvel-web._tcp.local"});
  EXPECT_EQ(count(known), kMaxEndpoints - 1);
  EXPECT_FALSE((*lock(known))->contains(ids[3]));
  mdns::file(known, session_event::Other{});
  EXPECT_EQ(count(known), kMaxEndpoints - 1);
}

namespace bj = boost::json;

// The "ready" message a browser that pairs with `service` (serving at kWebPort) receives.
bj::object ready_of(Service& service, const std::filesystem::path& folder,
                    const testing::TestPki& pki, const std::string& host) {
  // Plays the browser's side of pairing: asks the service for a pairing URL, takes the token out
  // of it, and lets the Python client connect with that token. The messages the client prints as
  // JSON are then searched for the first "ready".
  const std::string url(service.api("bridge/pair", bj::object())->at("url").as_string());
  // The payload follows "#koppelen=" in the URL fragment; the 10 is the length of that marker and
  // has to change with it. What follows is base64url text of a JSON array, whose element at index
  // 6 is used as the token.
  const auto decoded = morvel_base::base64::decode_url(url.substr(url.find("#koppelen=") + 10));
  const bj::array payload = bj::parse(std::string(decoded->begin(), decoded->end())).as_array();
  // Boost.JSON reads a braced list as an object when every element is a pair starting with a
  // string, so the inner braces around "token" give an object with one key and not an array.
  const bj::object plan{
      {"version", "h1"}, {"origin", "https://app.morvel.nl"}, {"pair", {{"token", payload.at(6)}}}};
  const std::string plan_file = (folder / "plan.json").string();
  const std::string ca = (folder / "root.pem").string();
  EXPECT_TRUE(morvel_base::files::write_atomically(plan_file, bj::serialize(plan),
                                                   morvel_base::files::Privacy::Shared));
  EXPECT_TRUE(morvel_base::files::write_atomically(ca, pki.root().certificate,
                                                   morvel_base::files::Privacy::Shared));
  // The client reads its plan from standard input and gets the host, port and root certificate as
  // arguments. The paths stand in single quotes for the shell, so they must not contain one
  // themselves.
  const testing::Ran ran =
      testing::run(std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS + "' browser " +
                   host + " " + std::to_string(kWebPort) + " '" + ca + "' < '" + plan_file + "'");
  boost::system::error_code error;
  const bj::value parsed = bj::parse(ran.output, error);
  if (error) {
    // An ASSERT returns without a value and cannot be used in a function that returns an object.
    // The failure is recorded here instead, with the client's raw output, and the caller gets an
    // empty object.
    ADD_FAILURE() << ran.output;
    return {};
  }
  for (const bj::value& message : parsed.at("messages").as_array()) {
    if (message.at("type") == "ready") {
      return message.as_object();
    }
  }
  ADD_FAILURE() << ran.output;
  return {};
}

std::optional<std::string> setting(const char* name) {
  // A variable that is set but empty still yields a value; only an absent one gives nullopt, which
  // the tests take as the sign to skip.
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// `command` run in the other namespace of output/tests/avahi_netns.sh, on its daemon.
std::string in_peer(const std::string& command) {
  // Both variables must be set, as the optionals are dereferenced without a check. The command
  // follows env directly, so it has to start with a program name; redirections and "&" added by a
  // caller are handled by the outer shell.
  return "ip netns exec '" + *setting("MORVEL_MDNS_PEER_NETNS") +
         "' env DBUS_SYSTEM_BUS_ADDRESS='" + *setting("MORVEL_MDNS_PEER_BUS") + "' " + command;
}

// A bridge announced from the other namespace with avahi-publish, its host's address record
// beside it; withdrawn when this goes.
class PeerBridge {
 public:
  PeerBridge(const std::string& id, const std::string& host, std::uint16_t port,
             const std::string& root, const std::string& namespace_) {
    start("avahi-publish -a -R '" + host + "' 192.168.77.1");
    start("avahi-publish -s -H '" + host + "' 'setlist-" + id + "' _morvel-web._tcp " +
          std::to_string(port) + " id=" + id + " service=setlist root=" + root +
          " namespace=" + namespace_);
  }
  // avahi-publish holds its records just as long as it runs, so ending both processes makes the
  // daemon withdraw the address and the service.
  ~PeerBridge() {
    for (const std::string& pid : pids_) {
      testing::run("kill " + pid + " 2>/dev/null");
    }
  }
  // A copy would hold the same process ids and kill them when it goes, withdrawing records the
  // original still stands for.
  PeerBridge(const PeerBridge&) = delete;
  PeerBridge& operator=(const PeerBridge&) = delete;

 private:
  void start(const std::string& command) {
    // The redirection keeps the background process's own text out of the output, so that its first
    // line is the id printed by echo. ip netns exec and env each replace themselves with the
    // command they run, which makes this the id of avahi-publish itself.
    const testing::Ran ran = testing::run(in_peer(command) + " >/dev/null 2>&1 & echo $!");
    pids_.push_back(ran.output.substr(0, ran.output.find('\n')));
  }
  std::vector<std::string> pids_;
};

// Runs in the second namespace of output/tests/avahi_netns.sh: a real bridge without test
// bind, seen from the first namespace, and the bridges announced there in its endpoints.
TEST(AvahiWebNamespace, AdvertisesTheBridgeAndListsTheBandsOtherBridges) {
  if (!setting("MORVEL_MDNS_PEER_NETNS").has_value()) {
    GTEST_SKIP() << "runs under output/tests/avahi_netns.sh";
  }
  morvel_test_support::TempFolder folder{"mdns-bridge"};
  testing::TestPki pki;
  Config config;
  config.identity = testing::installed_bridge(pki, "setlist");
  const std::filesystem::path path = folder.path() / "browser-bridge.json";
  // The state file has to be there before Service::create, which is given its path and not the
  // config.
  ASSERT_TRUE(save(path, config).has_value());
  auto made = Service::create("setlist", path, std::make_shared<RecordingHandler>());
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::shared_ptr<Inner> inner = (*made)->inner();
  ASSERT_TRUE(eventually([&] { return inner->port.load() == kWebPort; }));

  const identity::Identity& me = config.identity;
  const identity::Bundle& bundle = *me.bundle;
  std::string seen;
  EXPECT_TRUE(eventually(
      [&] {
        // -t makes avahi-browse end once it has listed what it knows, so each attempt is a new,
        // complete listing; -r resolves the entries and -p prints them as fields separated by
        // semicolons. The last listing stays in seen for the failure messages.
        seen = testing::run(in_peer("avahi-browse -rpt _morvel-web._tcp 2>&1")).output;
        return seen.find("\"id=" + me.id + "\"") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)))
      << seen;
  // One run of the parsable fields: instance name, type, domain, host, address and port. Matching
  // them together proves that they belong to the same entry, which separate searches would not.
  EXPECT_NE(seen.find(";setlist-" + me.id + ";_morvel-web._tcp;local;" +
                      protocol::host_name(me.id, "setlist") + ";192.168.77.2;17770;"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("\"service=setlist\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"root=" + bundle.root_hash + "\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"namespace=" + bundle.namespace_ + "\""), std::string::npos) << seen;
  // Its own announcement comes back to it, as every bridge's does.
  EXPECT_TRUE(eventually([&] { return (*lock(inner->endpoints))->contains(me.id); }));

  const std::string second = morvel_base::uuid::new_v4();
  const std::string short_root = morvel_base::uuid::new_v4();
  const std::string low_port = morvel_base::uuid::new_v4();
  const std::string wrong_host = morvel_base::uuid::new_v4();
  // Held by pointer so that the test can withdraw this bridge halfway through, while the refused
  // ones stay announced to the end.
  auto other = std::make_unique<PeerBridge>(second, protocol::host_name(second, "setlist"), 17770,
                                            bundle.root_hash, bundle.namespace_);
  // Each of these breaks one rule from the table test, this time through the daemons: a root one
  // character short, a port below 1024, and a host that belongs to another id and service.
  const PeerBridge refused[] = {
      {short_root, protocol::host_name(short_root, "setlist"), 17770, bundle.root_hash.substr(1),
       bundle.namespace_},
      {low_port, protocol::host_name(low_port, "setlist"), 1023, bundle.root_hash,
       bundle.namespace_},
      {wrong_host, protocol::host_name(second, "mix"), 17770, bundle.root_hash, bundle.namespace_},
  };
  ASSERT_TRUE(lists_within_30_seconds(*inner, bundle, second));
  // Copies the whole map under the lock, because the browse keeps changing the original and a
  // reference into it could not be kept across the checks below.
  const std::map<std::string, Endpoint> known = **lock(inner->endpoints);
  const Endpoint& found = known.at(second);
  EXPECT_EQ(found.host, protocol::host_name(second, "setlist"));
  EXPECT_EQ(found.port, 17770);
  EXPECT_EQ(found.addresses, std::vector<std::string>{"192.168.77.1"});
  // The refused ones were announced with the second: a little longer to be heard.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Looks in the map itself and not in endpoints(), so it shows that these announcements were
  // never filed, rather than filed and filtered out of the list.
  for (const std::string& id : {short_root, low_port, wrong_host}) {
    EXPECT_FALSE((*lock(inner->endpoints))->contains(id)) << id;
  }
  // Same root and service as the bridge just found, so the namespace alone makes this list empty.
  EXPECT_TRUE(endpoints(*inner, bundle.root_hash, "another band", "setlist").empty());

  // A browser of this bridge learns of the second in its "ready".
  const bj::object ready = ready_of(**made, folder.path(), pki, bundle.hostname);
  bool listed = false;
  for (const bj::value& endpoint : ready.at("endpoints").as_array()) {
    listed = listed || (endpoint.at("id") == bj::value(second) &&
                        endpoint.at("host") == bj::value(protocol::host_name(second, "setlist")) &&
                        endpoint.at("port") == bj::value(17770));
  }
  EXPECT_TRUE(listed) << bj::serialize(ready);

  // Ends the two avahi-publish processes of the second bridge. Its entry must leave the map, while
  // the bridge's own entry stays.
  other.reset();
  EXPECT_TRUE(eventually([&] { return !(*lock(inner->endpoints))->contains(second); },
                         std::chrono::seconds(30), std::chrono::milliseconds(100)));
  EXPECT_TRUE((*lock(inner->endpoints))->contains(me.id));
}

// Records held on this namespace's own daemon by avahi-publish (`arguments`), once the
// daemon has established them; withdrawn when this goes.
class LocalRecords {
 public:
  LocalRecords(const std::filesystem::path& log, const std::string& arguments) : log_(log) {
    // Unlike PeerBridge, the output goes to a file, because established() has to read there that
    // the daemon accepted the records.
    const testing::Ran ran =
        testing::run("avahi-publish " + arguments + " >'" + log.string() + "' 2>&1 & echo $!");
    pid_ = ran.output.substr(0, ran.output.find('\n'));
  }
  ~LocalRecords() { testing::run("kill " + pid_ + " 2>/dev/null"); }
  LocalRecords(const LocalRecords&) = delete;
  LocalRecords& operator=(const LocalRecords&) = delete;
  bool established() const {
    // A log that cannot be read counts as not established yet, so this can be polled from the
    // moment the process is started.
    const auto text = morvel_base::files::read_file(log_, 4096);
    return text.has_value() && text->find("Established") != std::string::npos;
  }

 private:
  std::filesystem::path log_;
  std::string pid_;
};

// Runs in the second namespace of output/tests/avahi_netns.sh: the bridge's instance name is
// already held on its own daemon, so the daemon refuses the advertisement; the bridge serves
// on, says why in its status, and still hears the band's other bridges.
TEST(AvahiWebNamespace, TheBrowseHearsTheBandWhenTheAdvertisementIsRefused) {
  if (!setting("MORVEL_MDNS_PEER_NETNS").has_value()) {
    GTEST_SKIP() << "runs under output/tests/avahi_netns.sh";
  }
  morvel_test_support::TempFolder folder{"mdns-refused"};
  testing::TestPki pki;
  Config config;
  config.identity = testing::installed_bridge(pki, "setlist");
  const std::string& id = config.identity.id;
  const identity::Bundle& bundle = *config.identity.bundle;
  // Takes the exact instance name the bridge will use, on port 17771. It must be established
  // before the service is created, or the bridge could get the name first. Being declared before
  // the service, it is also destroyed after it, so the name stays taken throughout.
  const LocalRecords held(folder.path() / "held.log",
                          "-s 'setlist-" + id + "' _morvel-web._tcp 17771");
  ASSERT_TRUE(eventually([&] { return held.established(); }, std::chrono::seconds(30)));
  const std::filesystem::path path = folder.path() / "browser-bridge.json";
  ASSERT_TRUE(save(path, config).has_value());
  auto made = Service::create("setlist", path, std::make_shared<RecordingHandler>());
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::shared_ptr<Inner> inner = (*made)->inner();
  ASSERT_TRUE(eventually([&] { return inner->port.load() == kWebPort; }));
  std::string error;
  // The status text, Dutch for "Bridge name could not be shared", is polled because the refusal
  // comes from the daemon after the bridge has begun to serve. The last text read is kept for the
  // failure message.
  EXPECT_TRUE(eventually([&] {
    error = std::string((*made)->status()->at("error").as_string());
    return error == "Brugnaam kon niet worden gedeeld";
  })) << error;

  const std::string other = morvel_base::uuid::new_v4();
  const PeerBridge announced(other, protocol::host_name(other, "setlist"), 17770, bundle.root_hash,
                             bundle.namespace_);
  EXPECT_TRUE(lists_within_30_seconds(*inner, bundle, other));
  // What holds its name is no bridge: nothing of it is listed.
  EXPECT_FALSE((*lock(inner->endpoints))->contains(id));
}

// The bridge A of the revocation spread, run by AvahiRevocationNamespace in the other
// namespace as a process of its own: serves the state file it is given, revokes the link
// named in the control folder's "revoke" file when that appears, and ends at "stop".
TEST(AvahiSpreadPeer, ServesTheBridgeItIsGivenAndRevokesOnRequest) {
  const std::optional<std::string> state = setting("MORVEL_SPREAD_PEER_STATE");
  const std::optional<std::string> control = setting("MORVEL_SPREAD_PEER_CONTROL");
  if (!state.has_value() || !control.has_value()) {
    GTEST_SKIP() << "run by AvahiRevocationNamespace";
  }
  const std::filesystem::path folder(*control);
  auto made = Service::create("setlist", *state, std::make_shared<RecordingHandler>());
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_TRUE(eventually([&] { return (*made)->inner()->port.load() == kWebPort; }));
  // Tells the starting test that A is up. The file is empty; its existence is the signal.
  ASSERT_TRUE(morvel_base::files::write_atomically(folder / "serving", "",
                                                   morvel_base::files::Privacy::Shared));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder / "revoke"); },
                         std::chrono::seconds(120), std::chrono::milliseconds(20)));
  // The other process writes this file atomically, so once it exists its whole content is there:
  // the id of the link to revoke.
  const std::string link = morvel_base::files::read_file(folder / "revoke", 64).value();
  const auto revoked = (*made)->api("bridge/revoke", bj::value({{"id", link}}));
  ASSERT_TRUE(revoked.has_value()) << revoked.error();
  ASSERT_TRUE(morvel_base::files::write_atomically(folder / "revoked", "",
                                                   morvel_base::files::Privacy::Shared));
  // The service ends with this test body, so waiting here keeps A serving while B learns of the
  // revoke.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(folder / "stop"); },
                         std::chrono::seconds(120), std::chrono::milliseconds(50)));
}

// Runs in the second namespace of output/tests/avahi_netns.sh: bridge B here, bridge A of
// the same test root in the first namespace; B finds A through the daemons, and A's revoke
// of a link it issued reaches B's state file, after which B refuses that grant.
TEST(AvahiRevocationNamespace, ARevokeOnOneBridgeReachesTheOtherThroughTheBrowse) {
  if (!setting("MORVEL_MDNS_PEER_NETNS").has_value()) {
    GTEST_SKIP() << "runs under output/tests/avahi_netns.sh";
  }
  morvel_test_support::TempFolder folder{"mdns-spread"};
  testing::TestPki pki;
  Config a;
  // Both identities come from the same pki and so share a root, yet each has its own id. The
  // browse can thus list A for B, and the revocation can name A as its issuer.
  a.identity = testing::installed_bridge(pki, "setlist");
  Config b;
  b.identity = testing::installed_bridge(pki, "setlist");
  // A link of A's for a browser whose key the test holds.
  const std::string browser_key = pki.leaf_with_new_key({"browser.invalid", {}}).key;
  const auto grant = grants::Grant::issue(
      a.identity, morvel_base::uuid::new_v4(),
      morvel_base::base64::encode(testing::TestPki::public_point(browser_key)), std::nullopt, true);
  ASSERT_TRUE(grant.has_value()) << grant.error();
  // The claims are read back from the issued grant, so the entry in A's state has the same id,
  // browser and expiry as the grant the browser will show. B's state gets no entry for this link.
  const grants::Claims claims = grants::Claims::read(grant->payload).value();
  a.issued[claims.id] = Issued{claims.browser, "Tablet", std::nullopt, claims.expires};
  const std::filesystem::path a_state = folder.path() / "a.json";
  const std::filesystem::path b_state = folder.path() / "browser-bridge.json";
  ASSERT_TRUE(save(a_state, a).has_value());
  ASSERT_TRUE(save(b_state, b).has_value());

  auto made = Service::create("setlist", b_state, std::make_shared<RecordingHandler>());
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::shared_ptr<Inner> inner = (*made)->inner();
  ASSERT_TRUE(eventually([&] { return inner->port.load() == kWebPort; }));

  // Bridge A: this test program again, in the other namespace on its daemon.
  const std::filesystem::path control = folder.path() / "a-control";
  // The folder must exist before the peer starts, because the shell opens the log inside it first.
  std::filesystem::create_directories(control);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // The filter limits the second process to the peer test. Without it that process would run this
  // test as well and start yet another copy.
  const testing::Ran started = testing::run(in_peer(
      "env MORVEL_SPREAD_PEER_STATE='" + a_state.string() + "' MORVEL_SPREAD_PEER_CONTROL='" +
      control.string() + "' '" + self + "' --gtest_filter=AvahiSpreadPeer.* >'" +
      (control / "log").string() + "' 2>&1 & echo $!"));
  const std::string peer_pid = started.output.substr(0, started.output.find('\n'));
  // Ends the peer however this test is left. It writes "stop", then probes the process with kill
  // -0, which sends no signal, up to 50 times at 0.1 s, about 5 s in all, and kills it if it is
  // still there. Declared after the temporary folder, it is destroyed first, so the control folder
  // still exists when "stop" is written.
  struct Ending {
    std::filesystem::path control;
    std::string pid;
    ~Ending() {
      (void)morvel_base::files::write_atomically(control / "stop", "",
                                                 morvel_base::files::Privacy::Shared);
      testing::run("for i in $(seq 50); do kill -0 " + pid +
                   " 2>/dev/null || exit 0; sleep 0.1; done; kill " + pid);
    }
  } ending{control, peer_pid};
  // Called in the failure messages alone, where GoogleTest evaluates the streamed text just when
  // the check fails; the log is thus read as it stands at that moment.
  const auto log = [&] { return testing::run("cat '" + (control / "log").string() + "'").output; };
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control / "serving"); },
                         std::chrono::seconds(30)))
      << log();

  // B hears A's announcement: A's id, host, port and the first namespace's address.
  ASSERT_TRUE(eventually([&] { return (*lock(inner->endpoints))->contains(a.identity.id); },
                         std::chrono::seconds(30), std::chrono::milliseconds(100)))
      << log();
  const Endpoint found = (*lock(inner->endpoints))->at(a.identity.id);
  EXPECT_EQ(found.host, protocol::host_name(a.identity.id, "setlist"));
  EXPECT_EQ(found.port, kWebPort);
  EXPECT_EQ(found.addresses, std::vector<std::string>{"192.168.77.1"});
  // The starting point for the later check: with no revocations in B's file now, the single one
  // found afterwards must have come from A.
  EXPECT_TRUE(load(b_state, "setlist").value().revoked.empty());

  // A browser with A's grant is let in by B before the revoke.
  const bj::object plan{{"version", "h1"},
                        {"origin", "https://app.morvel.nl"},
                        {"grant", grant->to_json()},
                        {"key", browser_key}};
  const std::string plan_file = (folder.path() / "plan.json").string();
  const std::string ca = (folder.path() / "root.pem").string();
  ASSERT_TRUE(morvel_base::files::write_atomically(plan_file, bj::serialize(plan),
                                                   morvel_base::files::Privacy::Shared));
  ASSERT_TRUE(morvel_base::files::write_atomically(ca, pki.root().certificate,
                                                   morvel_base::files::Privacy::Shared));
  // Runs a new browser with the same plan each time, so any difference between the two runs comes
  // from what B knows. Unreadable output gives an empty array, which the callers' check for three
  // messages then catches before they index into it.
  const auto present = [&] {
    const testing::Ran ran =
        testing::run(std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS + "' browser " +
                     b.identity.bundle->hostname + " " + std::to_string(kWebPort) + " '" + ca +
                     "' < '" + plan_file + "'");
    boost::system::error_code error;
    const bj::value parsed = bj::parse(ran.output, error);
    EXPECT_FALSE(error) << ran.output;
    return error ? bj::array() : parsed.at("messages").as_array();
  };
  const bj::array before = present();
  ASSERT_EQ(before.size(), 3u) << bj::serialize(before);
  EXPECT_EQ(before[2].at("type"), "ready");

  // A revokes; B's file holds it within a few seconds.
  ASSERT_TRUE(morvel_base::files::write_atomically(control / "revoke", claims.id,
                                                   morvel_base::files::Privacy::Shared));
  // "revoked" appears after A's revoke call has succeeded, so the wait that follows measures the
  // spread to B and not A's own work.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(control / "revoked"); })) << log();
  const auto revoked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        // Loads B's state file afresh on each attempt, which proves that the revocation was
        // written to disk and not just held in memory. Both the link and its issuer have to match.
        const std::vector<Revocation> known = load(b_state, "setlist").value().revoked;
        return known.size() == 1 && known[0].id == claims.id && known[0].issuer == a.identity.id;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)));
  // Printed for information; the limit that is enforced is the 30 s above. The figure can include
  // up to one polling pause of 50 ms.
  std::printf("A's revoke in B's file after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - revoked_at)
                                         .count()));

  // The grant still proves its key to B, and only then is refused.
  const bj::array after = present();
  ASSERT_EQ(after.size(), 3u) << bj::serialize(after);
  EXPECT_EQ(after[1].at("type"), "prove");
  // Compares the whole message; the order of keys does not matter to Boost.JSON. The Dutch text
  // says that the web link has been stopped or revoked, where the first run had "ready" at this
  // same place.
  EXPECT_EQ(after[2],
            bj::value({{"error", "Webkoppeling is gestopt of ingetrokken"}, {"type", "error"}}));
}

}  // namespace
}  // namespace morvel_browser_bridge::server
