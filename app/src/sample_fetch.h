// The website sample fetcher that the start-up hands to the output engine: one catalogued
// sample file from the maker's online sample library, with the bearer credential of the
// online library link, read from the cloud service at each fetch (sample_download.h makes the
// request). Owns no thread and no state of its own.
//
//   output->set_sample_fetch(sample_fetch::provider(cloud));
#pragma once

#include <memory>

#include "app/src/sample_download.h"
#include "cloud/src/service.h"
#include "output/src/local_audio.h"

namespace morvel_setlist_app_lib::sample_fetch {

using morvel_base::Result;
using morvel_output::local_audio::ByteStream;
using morvel_output::local_audio::Clip;

class WebsiteSamples final : public morvel_output::local_audio::Fetch {
 public:
  // Keeps `cloud` weakly: the fetcher never keeps the cloud service alive.
  explicit WebsiteSamples(std::weak_ptr<morvel_cloud::Service> cloud);

  // sample_download::fetch with the cloud service's bridge token (none when the service is
  // gone or its link is off, unconfigured or not the service's: kNotLinked before any other
  // check) over the transport the online library's own requests take. Called on the output
  // engine's download thread; thread-safe; blocking.
  Result<std::unique_ptr<ByteStream>> fetch(const Clip& clip) override;

 private:
  const std::weak_ptr<morvel_cloud::Service> cloud_;
};

// The fetcher for `cloud`, kept weakly. Cannot fail.
std::shared_ptr<morvel_output::local_audio::Fetch> provider(
    const std::shared_ptr<morvel_cloud::Service>& cloud);

}  // namespace morvel_setlist_app_lib::sample_fetch
