/*
 * Turns each fetch into a download with the token read at that moment, so one fetcher outlives
 * changes of the link.
 */
#include "app/src/sample_fetch.h"

#include <optional>
#include <string>
#include <utility>

#include "cloud/src/origin.h"

namespace morvel_setlist_app_lib::sample_fetch {

WebsiteSamples::WebsiteSamples(std::weak_ptr<morvel_cloud::Service> cloud)
    : cloud_(std::move(cloud)) {}

Result<std::unique_ptr<ByteStream>> WebsiteSamples::fetch(const Clip& clip) {
  std::optional<std::string> token;
  // One lock() both tests and holds the service, so it cannot be destroyed during bridge_token().
  if (const std::shared_ptr<morvel_cloud::Service> cloud = cloud_.lock()) {
    token = cloud->bridge_token();
  }  // The handle goes here: a download in progress does not keep the service alive.
  return sample_download::fetch(clip, token, morvel_cloud::transport_from_environment());
}

std::shared_ptr<morvel_output::local_audio::Fetch> provider(
    const std::shared_ptr<morvel_cloud::Service>& cloud) {
  // A null `cloud` is accepted: lock() then yields nothing and each fetch answers kNotLinked.
  return std::make_shared<WebsiteSamples>(cloud);
}

}  // namespace morvel_setlist_app_lib::sample_fetch
