#include "test_support/band_mixer.h"

#include <boost/json.hpp>
#include <utility>

namespace morvel_test_support {

namespace bj = boost::json;
namespace companion = morvel_network::companion;

morvel_base::Result<std::unique_ptr<BandMixerStandIn>> BandMixerStandIn::start(
    const std::filesystem::path& data_dir, std::string role) {
  std::unique_ptr<BandMixerStandIn> mixer(new BandMixerStandIn());
  mixer->role_ = std::move(role);
  BandMixerStandIn* self = mixer.get();  // The server goes before the object.
  auto server = companion::Server::start_with_query(
      data_dir, companion::App::sorvane, [] { return morvel_base::Result<void>(); },
      [] { return morvel_base::Result<void>(); },
      [self](const companion::Query& query) -> morvel_base::Result<bj::value> {
        if (query.kind != companion::Query::Kind::diagnostics) {
          return morvel_base::Error("Sorvane kent deze appstatusvraag niet");
        }
        ++self->answered_;
        return self->entry();
      });
  if (!server.has_value()) {
    return morvel_base::Error(std::move(server).error());
  }
  mixer->server_ = std::move(*server);
  return mixer;
}

BandMixerStandIn::~BandMixerStandIn() {
  if (server_ != nullptr) {
    server_->stop();
  }
}

void BandMixerStandIn::set_role(std::string role) {
  const std::lock_guard lock(mutex_);
  role_ = std::move(role);
}

bj::value BandMixerStandIn::entry() const {
  bj::object duvo{{"status", "beschikbaar"}};
  {
    const std::lock_guard lock(mutex_);
    if (!role_.empty()) {
      duvo["role"] = role_;
    }
  }
  return bj::object{{"app", "sorvane"},
                    {"version", "2.4.1"},
                    {"platform", "mac"},
                    {"available", true},
                    {"mixer", bj::object{{"connected", false}}},
                    {"duvo", std::move(duvo)},
                    {"logs", bj::array{"Mixer niet gevonden"}}};
}

morvel_base::Result<bj::value> BandMixerStandIn::ask(const companion::Query& query) {
  return companion::query(companion::App::setlist, query);
}

}  // namespace morvel_test_support
