// A running bridge with its local access server on a test bind, for the local server's
// tests: the bridge handler stand-in (the browser client's files, scripted member-profile
// answers), tickets of the band's online service, and curl as the browser.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "browser-bridge/src/local_access.h"
#include "browser-bridge/src/server.h"
#include "browser-bridge/src/stream.h"
#include "browser-bridge/tests/bridge_pki.h"
#include "test_support/temp_folder.h"

namespace morvel_browser_bridge::server::local::testing {

using morvel_browser_bridge::testing::TestPki;

// The application's side: the client's files from memory, member-profile answers as the
// test scripts them, and every request echoed.
class LocalHandler : public Handler {
 public:
  using Profile = std::function<morvel_base::Result<boost::json::value>(const boost::json::value&)>;

  std::optional<Asset> local_asset(std::string_view path) const override;
  std::vector<std::string> features() const override { return {"library"}; }
  using Duvo = std::function<morvel_base::Result<void>(std::shared_ptr<stream::DuvoRequest>,
                                                       std::shared_ptr<stream::DuvoSink>)>;
  // Without `on_duvo`, the assistant is not available here.
  morvel_base::Result<void> duvo(std::shared_ptr<stream::DuvoRequest> request,
                                 std::shared_ptr<stream::DuvoSink> sink) override {
    if (on_duvo) {
      return on_duvo(std::move(request), std::move(sink));
    }
    return morvel_base::Error("Duvo-web is niet beschikbaar via dit toestel");
  }
  // Takes `grants_delay`, as the application's handler may (it writes a file under its locks).
  void duvo_grants(std::string_view, const std::vector<std::string>&) override {
    std::this_thread::sleep_for(grants_delay);
  }
  void duvo_revoke(std::string_view, std::string_view) override {}
  void duvo_pause(bool) override {}
  std::string name() const override { return "Test"; }
  std::optional<Provisioning> provisioning() const override { return std::nullopt; }
  // A key that never changes once `watched` is set: notices are offered, and only what the
  // test changes raises the version.
  std::optional<std::string> watch_key() const override {
    return watched.load() ? std::optional<std::string>("bibliotheek") : std::nullopt;
  }
  morvel_base::Result<boost::json::value> member_profile(const grants::Claims&,
                                                         const local_access::LocalAccess&,
                                                         const boost::json::value& body) override;
  morvel_base::Result<boost::json::value> member_profile_lan(
      const grants::Claims&, const std::optional<local_access::LocalAccess>&,
      const boost::json::value& body) override;
  morvel_base::Result<boost::json::value> call(const grants::Claims&, std::string_view path,
                                               boost::json::value body,
                                               const std::optional<std::string>&) override;

  void set_profile(Profile profile);
  // What the profile routes handed on, in order; and the asset paths asked for.
  std::vector<std::string> seen() const;

  bool with_files = true;
  std::atomic<bool> watched{false};
  Duvo on_duvo;
  std::chrono::milliseconds grants_delay{0};

 private:
  void note(std::string line) const;
  mutable std::mutex mutex_;
  Profile profile_;
  mutable std::vector<std::string> seen_;
};

// One HTTP answer as curl received it.
struct Http {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // Names in lower case.
  std::string body;

  std::vector<std::string> all(const std::string& name) const;
  std::string one(const std::string& name) const;  // Empty unless exactly one.
};
Http parse_http(const std::string& raw);

// The band's online service as the issuer of local access tickets.
struct Tickets {
  // A bridge certificate of the band with its key, as the online service holds one.
  struct Issuer {
    std::string id;
    TestPki::Keyed keyed;
  };
  const TestPki& pki;
  Issuer issuer;
  std::string service;

  local_access::LocalClaims claims(std::string_view id, std::string_view browser,
                                   std::uint64_t expires) const;
  local_access::LocalAccess ticket(const local_access::LocalClaims& claims) const;
};

// A bridge of `service` with an installed bundle, started on a test bind.
class LocalBridge {
 public:
  // `prepare` changes the saved state and the folder before the bridge starts.
  using Prepare = std::function<void(Config&, const std::filesystem::path&, const Tickets&)>;
  // `test_bind` false: the bridge binds its fixed ports (network namespaces of a test only).
  explicit LocalBridge(std::string_view service = "setlist", Prepare prepare = {},
                       bool test_bind = true);

  Service& service() { return *service_; }
  Inner& inner() { return *service_->inner(); }
  LocalHandler& handler() { return *handler_; }
  const TestPki& pki() const { return pki_; }
  const Tickets& tickets() const { return tickets_; }
  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path state_path() const { return folder_.path() / "browser-bridge.json"; }
  std::filesystem::path store_file() const { return folder_.path() / "local-web.json"; }

  // Waits until the local server serves; its port.
  std::uint16_t port();
  std::string host() { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() { return "http://" + host(); }

  // curl against the local server: `method`, `path`, extra curl arguments (headers).
  Http request(std::string_view method, std::string_view path, const std::string& extra = "");
  // `bytes` sent as they are over one connection, the answer read to its end.
  Http raw(const std::string& bytes);
  // `requests` (whole HTTP/1.1 requests, the last one closing) sent one after another over
  // one connection; their answers in order.
  std::vector<Http> pipelined(const std::vector<std::string>& requests);
  // POST /local/session from this server's page with `ticket`; the session token from the
  // answer's cookie (empty when refused).
  Http admit(const local_access::LocalAccess& ticket, std::string* token = nullptr);
  // The cookie header argument of a session token.
  std::string cookie(std::string_view token) const;
  std::string cookie_name() const;

 private:
  morvel_test_support::TempFolder folder_{"local-bridge"};
  TestPki pki_;
  Tickets tickets_;
  std::shared_ptr<LocalHandler> handler_ = std::make_shared<LocalHandler>();
  std::unique_ptr<Service> service_;
  std::string service_name_;
  int bodies_ = 0;
};

}  // namespace morvel_browser_bridge::server::local::testing
