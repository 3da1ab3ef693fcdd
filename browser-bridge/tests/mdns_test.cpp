#include "browser-bridge/src/mdns.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/src/base64.h"
#include "base/src/files.h"
#include "base/src/uuid.h"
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

const std::string kRoot(64, 'a');

// A bridge's announcement as the daemon resolves it.
session_event::Resolved announced(const std::string& id, std::string service = "setlist",
                                  std::string root = kRoot, std::uint16_t port = 17770) {
  session_event::Resolved resolved;
  resolved.service = service + "-" + id + "._morvel-web._tcp.local";
  resolved.port = port;
  resolved.addresses = {boost::asio::ip::make_address_v4("192.168.1.20")};
  resolved.txt = {{"id", id}, {"service", service}, {"root", root}, {"namespace", "band"}};
  resolved.host = protocol::host_name(id, service);
  return resolved;
}

std::size_t count(Known& known) { return (*lock(known))->size(); }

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
    Known known{"lock"};
    mdns::file(known, c.resolved);
    ASSERT_EQ(count(known), c.kept ? 1u : 0u);
    if (c.kept) {
      const Endpoint& kept = (*lock(known))->at(id);
      EXPECT_EQ(kept.host + ".", protocol::host_name(id, kept.service) + ".");
      EXPECT_EQ(kept.port, c.resolved.port);
      EXPECT_EQ(kept.root, kRoot);
      EXPECT_EQ(kept.addresses, std::vector<std::string>{"192.168.1.20"});
    }
  }
}

TEST(MdnsFile, AFullMapTakesOnlyKnownIdsAndARemovalTakesItsBridgeOut) {
  Known known{"lock"};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxEndpoints; ++i) {
    ids.push_back(morvel_base::uuid::new_v4());
    mdns::file(known, announced(ids.back()));
  }
  mdns::file(known, announced(morvel_base::uuid::new_v4()));
  EXPECT_EQ(count(known), kMaxEndpoints);
  mdns::file(known, announced(ids[3], "setlist", kRoot, 18000));
  EXPECT_EQ((*lock(known))->at(ids[3]).port, 18000);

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
  const std::string url(service.api("bridge/pair", bj::object())->at("url").as_string());
  const auto decoded = morvel_base::base64::decode_url(url.substr(url.find("#koppelen=") + 10));
  const bj::array payload = bj::parse(std::string(decoded->begin(), decoded->end())).as_array();
  const bj::object plan{{"version", "h1"},
                        {"origin", "https://app.morvel.nl"},
                        {"pair", {{"token", payload.at(6)}}}};
  const std::string plan_file = (folder / "plan.json").string();
  const std::string ca = (folder / "root.pem").string();
  EXPECT_TRUE(morvel_base::files::write_atomically(plan_file, bj::serialize(plan),
                                                   morvel_base::files::Privacy::Shared));
  EXPECT_TRUE(morvel_base::files::write_atomically(ca, pki.root().certificate,
                                                   morvel_base::files::Privacy::Shared));
  const testing::Ran ran =
      testing::run(std::string(MORVEL_SYSTEM_PYTHON) + " '" + MORVEL_WEB_CLIENTS + "' browser " +
                   host + " " + std::to_string(kWebPort) + " '" + ca + "' < '" + plan_file + "'");
  boost::system::error_code error;
  const bj::value parsed = bj::parse(ran.output, error);
  if (error) {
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
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// `command` run in the other namespace of output/tests/avahi_netns.sh, on its daemon.
std::string in_peer(const std::string& command) {
  return "ip netns exec '" + *setting("MORVEL_MDNS_PEER_NETNS") + "' env DBUS_SYSTEM_BUS_ADDRESS='" +
         *setting("MORVEL_MDNS_PEER_BUS") + "' " + command;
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
  ~PeerBridge() {
    for (const std::string& pid : pids_) {
      testing::run("kill " + pid + " 2>/dev/null");
    }
  }
  PeerBridge(const PeerBridge&) = delete;
  PeerBridge& operator=(const PeerBridge&) = delete;

 private:
  void start(const std::string& command) {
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
  ASSERT_TRUE(save(path, config).has_value());
  auto made = Service::create("setlist", path, std::make_shared<RecordingHandler>());
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::shared_ptr<Inner> inner = (*made)->inner();
  ASSERT_TRUE(eventually([&] { return inner->port.load() == kWebPort; }));

  const identity::Identity& me = config.identity;
  const identity::Bundle& bundle = *me.bundle;
  std::string seen;
  EXPECT_TRUE(eventually([&] {
    seen = testing::run(in_peer("avahi-browse -rpt _morvel-web._tcp 2>&1")).output;
    return seen.find("\"id=" + me.id + "\"") != std::string::npos;
  }, std::chrono::seconds(30), std::chrono::milliseconds(200))) << seen;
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
  auto other = std::make_unique<PeerBridge>(second, protocol::host_name(second, "setlist"),
                                            17770, bundle.root_hash, bundle.namespace_);
  const PeerBridge refused[] = {
      {short_root, protocol::host_name(short_root, "setlist"), 17770,
       bundle.root_hash.substr(1), bundle.namespace_},
      {low_port, protocol::host_name(low_port, "setlist"), 1023, bundle.root_hash,
       bundle.namespace_},
      {wrong_host, protocol::host_name(second, "mix"), 17770, bundle.root_hash,
       bundle.namespace_},
  };
  ASSERT_TRUE(eventually([&] {
    for (const Endpoint& e : endpoints(*inner, bundle.root_hash, bundle.namespace_, "setlist")) {
      if (e.id == second) {
        return true;
      }
    }
    return false;
  }, std::chrono::seconds(30), std::chrono::milliseconds(100)));
  const std::map<std::string, Endpoint> known = **lock(inner->endpoints);
  const Endpoint& found = known.at(second);
  EXPECT_EQ(found.host, protocol::host_name(second, "setlist"));
  EXPECT_EQ(found.port, 17770);
  EXPECT_EQ(found.addresses, std::vector<std::string>{"192.168.77.1"});
  // The refused ones were announced with the second: a little longer to be heard.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const std::string& id : {short_root, low_port, wrong_host}) {
    EXPECT_FALSE((*lock(inner->endpoints))->contains(id)) << id;
  }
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

  other.reset();
  EXPECT_TRUE(eventually([&] { return !(*lock(inner->endpoints))->contains(second); },
                         std::chrono::seconds(30), std::chrono::milliseconds(100)));
  EXPECT_TRUE((*lock(inner->endpoints))->contains(me.id));
}

}  // namespace
}  // namespace morvel_browser_bridge::server
