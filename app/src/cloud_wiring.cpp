/*
 * Creates the cloud service and ties it to the peer service through callbacks. start_cloud must
 * run before wire_cloud_and_peer, which installs nothing unless both services are set. The pairing
 * callback goes through pair_with_band, which either joins a band found online or returns the
 * local band code.
 */
#include "app/src/cloud_wiring.h"

#include <utility>

#include <boost/json/object.hpp>

#include "cloud/src/service.h"

namespace morvel_setlist_app_lib {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

// An absent key or a value that is not a boolean counts as false, so a status of another shape
// reads as switched off instead of failing.
bool is_true(const bj::object& status, std::string_view key) {
  const bj::value* value = status.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

}  // namespace

Result<void> start_cloud(AppRuntime& app) {
  std::shared_ptr<morvel_cloud::Service> cloud =
      TRY(morvel_cloud::Service::create(app.controller, app.data_dir / "cloud.json"));
  // A shared pointer in the hook would keep the service alive after app.cloud lets go of it; with
  // the weak one the hook then does nothing.
  const std::weak_ptr<morvel_cloud::Service> weak = cloud;
  app.sync.cloud = [weak] {
    if (const std::shared_ptr<morvel_cloud::Service> service = weak.lock()) {
      service->request_sync();
    }
  };
  app.cloud = std::move(cloud);
  return {};
}

Result<void> wire_cloud_and_peer(AppRuntime& app) {
  if (app.cloud == nullptr || app.peer == nullptr) {
    return {};
  }
  const std::weak_ptr<morvel_cloud::Service> weak_cloud = app.cloud;
  const std::weak_ptr<morvel_peer::Service> weak_peer = app.peer;
  TRY(app.peer->on_change([weak_cloud] {
    if (const std::shared_ptr<morvel_cloud::Service> cloud = weak_cloud.lock()) {
      cloud->request_sync();
    }
  }));
  TRY(app.cloud->on_change([weak_peer] {
    if (const std::shared_ptr<morvel_peer::Service> peer = weak_peer.lock()) {
      peer->request_sync();
    }
  }));
  TRY(app.cloud->on_pairing([weak_peer](const std::optional<morvel_cloud::Pairing>& online) {
    return pair_with_band(weak_peer, online);
  }));
  return {};
}

Result<std::optional<morvel_cloud::Pairing>> pair_with_band(
    const std::weak_ptr<morvel_peer::Service>& weak_peer,
    const std::optional<morvel_cloud::Pairing>& online) {
  const std::shared_ptr<morvel_peer::Service> peer = weak_peer.lock();
  if (peer == nullptr) {
    return std::optional<morvel_cloud::Pairing>();
  }
  // A pairing found online is applied without looking at the local status, and none is returned,
  // so the local code is offered only when nothing was found online.
  if (online.has_value()) {
    TRY(peer->bootstrap(online->code, online->leader));
    return std::optional<morvel_cloud::Pairing>();
  }
  const bj::value status = TRY(peer->status());
  const bj::object* fields = status.if_object();
  if (fields == nullptr || !is_true(*fields, "enabled") || !is_true(*fields, "publish")) {
    return std::optional<morvel_cloud::Pairing>();
  }
  const bj::value answer = TRY(peer->api("peer/code", bj::object()));
  const bj::object* code_fields = answer.if_object();
  const bj::value* code = code_fields != nullptr ? code_fields->if_contains("code") : nullptr;
  if (code == nullptr || !code->is_string()) {
    return Error("Bandcode ontbreekt");
  }
  // code_fields cannot be null here, because code was found through it.
  const bj::value* id = code_fields->if_contains("id");
  if (id == nullptr || !id->is_string()) {
    return Error("Apparaat-ID ontbreekt");
  }
  return std::optional<morvel_cloud::Pairing>(
      morvel_cloud::Pairing{std::string(code->get_string()), std::string(id->get_string())});
}

}  // namespace morvel_setlist_app_lib
