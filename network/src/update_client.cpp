/*
 * Fills one HTTPS request from the caller's settings and has https::prepare() turn it into a
 * transfer, which the caller then performs and owns.
 */
#include "network/src/update_client.h"

#include "network/src/https.h"
#include "network/src/test_transport.h"

namespace morvel_network::update_client {

using morvel_base::Error;

morvel_base::Result<Client> make(const std::string& url, const Settings& settings,
                                 WriteFunction write, void* user) {
  https::Request request;
  request.url = url;
  request.headers = {std::string(settings.accept)};
  // Without a connect time-out of its own, the whole exchange's is the only bound.
  request.connect_timeout = settings.connect_timeout.value_or(settings.total_timeout);
  request.total_timeout = settings.total_timeout;
  request.route = settings.direct_only ? https::Route::GatewayDirectOnly : https::Route::Gateway;
  request.transport = test_transport_from_environment(kServicePortVariable, kServiceCaFileVariable);
  // `write` and `user` are handed on as they are: what `user` points to must stay alive until the
  // transfer is over, not just until this returns.
  std::optional<https::Prepared> prepared = https::prepare(request, write, user);
  if (!prepared.has_value()) {
    return Error("Updateclient kon niet starten");
  }
  return std::move(*prepared);
}

}  // namespace morvel_network::update_client
