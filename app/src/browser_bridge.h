// The application's side of the browser bridge: the handler that answers paired browsers
// (show mode and position, the sample player, the whole-library exchange, the watch key, the
// device name, certificate provisioning and personal profiles), and the runtime that builds
// the bridge service at start and answers the page's "bridge/..." commands. The handler holds
// every service weakly; the runtime shares the one bridge service.
//
//   const browser_bridge::Runtime bridge = browser_bridge::create(dir, controller, peer, cloud,
//                                                                 output);
//   const boost::json::value status = TRY(bridge.api("bridge/status", boost::json::object()));
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/src/guarded.h"
#include "base/src/result.h"
#include "browser-bridge/src/server.h"
#include "cloud/src/service.h"
#include "core/src/controller.h"
#include "duvo/src/web.h"
#include "output/src/service.h"
#include "peer/src/service.h"

namespace morvel_setlist_app_lib::browser_bridge {

using morvel_base::Result;
namespace server = morvel_browser_bridge::server;
namespace grants = morvel_browser_bridge::grants;
namespace local_access = morvel_browser_bridge::local_access;

// The show core behind its one mutex, as the application shares it.
using GuardedController = morvel_base::Guarded<morvel_show_core::Controller>;

// The largest library store a browser may send: 6 MiB, exactly that much accepted.
inline constexpr std::size_t kMaxStore = 6'291'456;
// The name a browser sees when the show controller has gone.
inline constexpr std::string_view kFallbackName = "MORVEL Diredadi";

// What the assistant relay needs for one relayed turn.
struct AssistantTarget {
  std::string origin;
  std::string token;
  std::string device_name;
};

// Answers paired browsers for this application. Holds no state between requests: each
// request upgrades the weak services it needs and answers "Diredadi gestopt" or
// "Bandverbinding gestopt" when one has gone. Thread-safe; call and the profile operations
// block on the show controller's lock and the online service.
class SetlistHandler : public server::Handler {
 public:
  SetlistHandler(std::filesystem::path data_dir, std::weak_ptr<GuardedController> controller,
                 std::weak_ptr<morvel_peer::Service> peer,
                 std::weak_ptr<morvel_cloud::Service> cloud,
                 std::weak_ptr<morvel_output::Service> output,
                 std::shared_ptr<morvel_duvo::web::Relay> relay = nullptr);

  std::optional<server::Asset> local_asset(std::string_view path) const override;
  std::vector<std::string> features() const override;
  Result<void> duvo(std::shared_ptr<morvel_browser_bridge::stream::DuvoRequest> request,
                    std::shared_ptr<morvel_browser_bridge::stream::DuvoSink> sink) override;
  void duvo_grants(std::string_view issuer, const std::vector<std::string>& ids) override;
  void duvo_revoke(std::string_view issuer, std::string_view id) override;
  void duvo_pause(bool paused) override;
  std::string name() const override;
  std::optional<server::Provisioning> provisioning() const override;
  std::optional<std::string> watch_key() const override;
  Result<boost::json::value> member_profile(const grants::Claims& claims,
                                            const local_access::LocalAccess& ticket,
                                            const boost::json::value& body) override;
  Result<boost::json::value> member_profile_lan(
      const grants::Claims& claims, const std::optional<local_access::LocalAccess>& ticket,
      const boost::json::value& body) override;
  // Serves "show/mode", "show/position", "output/samples_..." and "library/exchange" for
  // setlist links without a member; refuses every other link and path.
  Result<boost::json::value> call(const grants::Claims& claims, std::string_view path,
                                  boost::json::value body,
                                  const std::optional<std::string>& context) override;

 private:
  Result<boost::json::value> show(const grants::Claims& claims, std::string_view path,
                                  const boost::json::value& body) const;
  Result<boost::json::value> samples(const grants::Claims& claims, std::string_view path,
                                     boost::json::value body) const;
  Result<boost::json::value> exchange(const grants::Claims& claims, boost::json::value body) const;
  // One request to the online profile service for the personal link `claims`.
  Result<boost::json::value> profile_request(const grants::Claims& claims, std::string_view token,
                                             const local_access::LocalAccess& ticket,
                                             const boost::json::value& body) const;

  const std::filesystem::path data_dir_;
  const std::weak_ptr<GuardedController> controller_;
  const std::weak_ptr<morvel_peer::Service> peer_;
  const std::weak_ptr<morvel_cloud::Service> cloud_;
  const std::weak_ptr<morvel_output::Service> output_;
  // The assistant's relay for paired browsers; null when it could not be made.
  const std::shared_ptr<morvel_duvo::web::Relay> relay_;
};

// The assistant's endpoint for a relayed turn: the developer origin of
// MORVEL_DUVO_DEV_ORIGIN (loopback only) with MORVEL_DUVO_DEV_TOKEN, else the service origin
// with the online library's token; the device name in both. "Diredadi gestopt", "Duvo-
// testbackend mist een code", or the sentence that the device is not linked online.
Result<AssistantTarget> assistant_target(const std::weak_ptr<GuardedController>& controller,
                                         const std::weak_ptr<morvel_cloud::Service>& cloud);

// The application's handle on its bridge: the service, or the reason it did not start.
// Copies share the service. Thread-safe.
class Runtime {
 public:
  Runtime() = default;
  // `relay`: the assistant relay the service's handler uses, null without one.
  Runtime(std::shared_ptr<server::Service> service, std::shared_ptr<morvel_duvo::web::Relay> relay)
      : service_(std::move(service)), relay_(std::move(relay)) {}
  explicit Runtime(std::string error) : error_(std::move(error)) {}

  // The service's api; without a service "bridge/status" answers {"ready": false, "enabled":
  // false, "error", "devices": []} and every other action the start's sentence.
  Result<boost::json::value> api(std::string_view action, boost::json::value body) const;

  // Something the browsers show may have changed here: the bridge tells them at once
  // instead of at its next poll. Nothing without a service.
  void changed() const {
    if (service_ != nullptr) {
      service_->changed();
    }
  }
  const std::string& error() const { return error_; }
  // Null when the bridge did not start.
  const std::shared_ptr<server::Service>& service() const { return service_; }
  // For the quit: the service stops serving, then the relay's maintenance ends; both may be
  // inside the TLS library until then. Nothing without a service.
  void stop() const;

 private:
  std::string error_;
  std::shared_ptr<server::Service> service_;
  std::shared_ptr<morvel_duvo::web::Relay> relay_;
};

// The assistant relay of this application in `data_dir`, its target from assistant_target();
// null when its store cannot be read or its maintenance cannot start (the bridge then runs
// without it).
std::shared_ptr<morvel_duvo::web::Relay> make_relay(
    const std::filesystem::path& data_dir, const std::weak_ptr<GuardedController>& controller,
    const std::weak_ptr<morvel_cloud::Service>& cloud);

// Builds the bridge of this application: the assistant relay, the handler over the four
// services and the service
// "setlist" on "browser-bridge.json" in `data_dir`, bound to MORVEL_BROWSER_TEST_BIND in a
// headless test run. Never fails: a bridge that cannot start is a Runtime with its sentence.
Runtime create(const std::filesystem::path& data_dir,
               const std::shared_ptr<GuardedController>& controller,
               const std::shared_ptr<morvel_peer::Service>& peer,
               const std::shared_ptr<morvel_cloud::Service>& cloud,
               const std::shared_ptr<morvel_output::Service>& output);

}  // namespace morvel_setlist_app_lib::browser_bridge
