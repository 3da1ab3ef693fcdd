#include "network/src/update_client.h"

#include "network/src/test_transport.h"

namespace morvel_network::update_client {

using curl_handle::set;
using morvel_base::Error;

morvel_base::Result<Client> make(const std::string& url, const Settings& settings,
                                 WriteFunction write, void* user) {
  Client client;
  client.handle.reset(curl_easy_init());
  CURL* handle = client.handle.get();
  const Error failed("Updateclient kon niet starten");
  if (handle == nullptr) {
    return failed;
  }
  const std::string accept(settings.accept);
  client.headers.reset(curl_slist_append(nullptr, accept.c_str()));
  bool ready = client.headers != nullptr && set(handle, CURLOPT_URL, url.c_str()) &&
               set(handle, CURLOPT_HTTPGET, 1L) && set(handle, CURLOPT_PROTOCOLS_STR, "https") &&
               set(handle, CURLOPT_FOLLOWLOCATION, 0L) && set(handle, CURLOPT_PROXY, "") &&
               set(handle, CURLOPT_HTTPHEADER, client.headers.get()) &&
               set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count())) &&
               set(handle, CURLOPT_NOSIGNAL, 1L) && set(handle, CURLOPT_SSL_VERIFYPEER, 1L) &&
               set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
               set(handle, CURLOPT_WRITEFUNCTION, write) && set(handle, CURLOPT_WRITEDATA, user);
  if (ready && settings.connect_timeout.has_value()) {
    ready = set(handle, CURLOPT_CONNECTTIMEOUT_MS,
                static_cast<long>(settings.connect_timeout->count()));
  }
  const TestTransport transport =
      test_transport_from_environment(kServicePortVariable, kServiceCaFileVariable);
  if (ready && transport.loopback_port.has_value()) {
    // The stand-in is reached directly: the gateway's proxy tunnels to the real host alone.
    const std::string entry = "::127.0.0.1:" + std::to_string(*transport.loopback_port);
    client.connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    ready =
        client.connect_to != nullptr && set(handle, CURLOPT_CONNECT_TO, client.connect_to.get());
  } else if (ready) {
    client.proxy = gateway::configure_kind(handle, url, false, settings.direct_only);
  }
  if (ready && !transport.ca_file.empty()) {
    client.ca_file = transport.ca_file.string();
    ready = set(handle, CURLOPT_CAINFO, client.ca_file.c_str()) &&
            set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (!ready) {
    return failed;
  }
  return client;
}

}  // namespace morvel_network::update_client
