#include "cloud/src/client.h"

#include <curl/curl.h>

#include <exception>
#include <utility>

#include "base/src/sha256.h"
#include "network/src/curl_handle.h"
#include "network/src/gateway_client.h"

namespace morvel_cloud {
namespace {

using morvel_base::Error;

using morvel_network::curl_handle::CurlHandle;
using morvel_network::curl_handle::set;
using morvel_network::curl_handle::Slist;
using morvel_network::curl_handle::status_of;

bool is_success(long status) { return status >= 200 && status <= 299; }

bool announced_over(CURL* handle, std::uint64_t limit) {
  curl_off_t length = -1;  // -1: no length announced.
  return curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
         length >= 0 && static_cast<std::uint64_t>(length) > limit;
}

struct Transfer {
  CURL* handle = nullptr;
  std::uint64_t limit = 0;
  Answer answer;
};

// Stops at once on an error status (its body is never read) and at the first byte past the
// limit, announced or streamed.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!is_success(status_of(transfer.handle))) {
    return CURL_WRITEFUNC_ERROR;
  }
  if (announced_over(transfer.handle, transfer.limit) ||
      length > transfer.limit - transfer.answer.body.size()) {
    transfer.answer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    transfer.answer.body.append(data, length);
  } catch (const std::exception&) {  // Out of memory: only this request ends.
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

}  // namespace

// The handle every request copies, with the lists it points to, which must live as long as
// it and its copies.
struct Client::Template {
  CurlHandle handle;
  Slist connect_to;
  std::string ca_file;
  morvel_network::gateway::ProxySetup proxy;
};

Client::Client(std::unique_ptr<Template> template_handle) : template_(std::move(template_handle)) {}

Client::~Client() = default;

Result<std::shared_ptr<const Client>> online_client(bool direct_only, const Transport& transport,
                                                    std::chrono::milliseconds total) {
  const Error failed("Online netwerkclient kon niet starten");
  auto made = std::make_unique<Client::Template>();
  made->handle.reset(curl_easy_init());
  CURL* handle = made->handle.get();
  if (handle == nullptr) {
    return failed;
  }
  const std::string user_agent(kUserAgent);
  // The environment's proxy variables are never used: the token goes to the service alone.
  bool ready = set(handle, CURLOPT_PROXY, "") && set(handle, CURLOPT_NOSIGNAL, 1L) &&
               set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string origin(kServiceOrigin);
  if (ready && transport.loopback_port.has_value()) {
    const std::string entry = "::127.0.0.1:" + std::to_string(*transport.loopback_port);
    made->connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
    ready = made->connect_to != nullptr && set(handle, CURLOPT_CONNECT_TO, made->connect_to.get());
  } else if (ready) {
    made->proxy = direct_only ? morvel_network::gateway::configure_direct_only(handle, origin)
                              : morvel_network::gateway::configure(handle, origin);
  }
  if (ready && !transport.ca_file.empty()) {
    made->ca_file = transport.ca_file.string();
    ready = set(handle, CURLOPT_CAINFO, made->ca_file.c_str()) &&
            set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  ready = ready && set(handle, CURLOPT_PROTOCOLS_STR, "https") &&
          set(handle, CURLOPT_FOLLOWLOCATION, 0L) &&
          set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count())) &&
          set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())) &&
          set(handle, CURLOPT_USERAGENT, user_agent.c_str());
  if (!ready) {
    return failed;
  }
  return std::shared_ptr<const Client>(new Client(std::move(made)));
}

std::optional<Answer> Client::send(const Request& request, std::uint64_t limit) const {
  CurlHandle handle;
  {
    const std::lock_guard lock(copy_mutex_);
    handle.reset(curl_easy_duphandle(template_->handle.get()));
  }
  if (handle == nullptr) {
    return std::nullopt;
  }
  CURL* h = handle.get();
  // Only the headers the service expects: libcurl's own Accept and Expect are left out.
  Slist headers(curl_slist_append(nullptr, "Accept:"));
  const auto add = [&headers](const std::string& line) {
    if (headers == nullptr) {
      return;
    }
    curl_slist* more = curl_slist_append(headers.get(), line.c_str());
    if (more == nullptr) {
      headers.reset();
      return;
    }
    (void)headers.release();
    headers.reset(more);
  };
  add("Expect:");
  add("Authorization: Bearer " + std::string(request.token));
  if (request.body.has_value()) {
    add("Content-Type: application/json");
  }
  if (request.if_match.has_value()) {
    add("If-Match: " + std::string(*request.if_match));
  }
  Transfer transfer{h, limit, {}};
  bool ready = headers != nullptr && set(h, CURLOPT_URL, request.url.c_str()) &&
               set(h, CURLOPT_HTTPHEADER, headers.get()) &&
               set(h, CURLOPT_WRITEFUNCTION, &on_body) &&
               set(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (ready && request.body.has_value()) {
    ready = set(h, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str()) &&
            set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) &&
            set(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (ready && request.method != "GET") {
    ready = set(h, CURLOPT_CUSTOMREQUEST, std::string(request.method).c_str());
  }
  if (!ready) {
    return std::nullopt;
  }
  const CURLcode code = curl_easy_perform(h);
  transfer.answer.status = status_of(h);
  if (transfer.answer.status == 0) {
    return std::nullopt;
  }
  if (is_success(transfer.answer.status)) {
    transfer.answer.too_large = transfer.answer.too_large || announced_over(h, limit);
    transfer.answer.broken = code != CURLE_OK && !transfer.answer.too_large;
  }
  return std::move(transfer.answer);
}

std::string expired_code_sentence() {
  return "Apparaatcode is verlopen of ingetrokken. Maak op " + std::string(kServiceHost) +
         " een nieuwe code.";
}

Result<std::string> bytes(Answer answer, std::uint64_t limit) {
  const long status = answer.status;
  if (status == 401 || status == 403) {
    return Error(expired_code_sentence());
  }
  if (status == 404) {
    return Error("Online momentopname is intussen vernieuwd; de app probeert opnieuw.");
  }
  if (status == 409) {
    return Error(
        "Gelijktijdige online wijziging; de app probeert opnieuw zonder te overschrijven.");
  }
  if (!is_success(status)) {
    return Error("Online opslag is tijdelijk niet beschikbaar; lokale gegevens blijven bruikbaar.");
  }
  if (answer.too_large || answer.body.size() > limit) {
    return Error(kTooLarge);
  }
  if (answer.broken) {
    return Error("Online download onderbroken; lokale gegevens behouden");
  }
  return std::move(answer.body);
}

std::string sha(std::string_view data) { return morvel_base::sha256::hex(data); }

}  // namespace morvel_cloud
