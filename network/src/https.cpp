/*
 * Carries out one HTTP exchange per call on a fresh libcurl handle and sorts its outcome. A
 * request's URL and method are checked first, then the shared options are set one by one, and the
 * first refusal ends the attempt. While the transfer runs, callbacks collect the head and a
 * bounded body into a local record, which is turned into the response afterwards. libcurl keeps
 * bare pointers to the header lists, the request's body and the stop token, so the request and the
 * prepared parts must stay alive until the transfer is over.
 */
#include "network/src/https.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>

#include <curl/curl.h>

namespace morvel_network::https {
namespace {

using curl_handle::announced_over;
using curl_handle::append;
using curl_handle::BoundedBody;
using curl_handle::set;
using curl_handle::Slist;
using curl_handle::status_of;
using curl_handle::take_bounded_body;

constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// What the handle of perform points to while the transfer runs.
struct Transfer {
  // The body starts without a handle because prepare() needs this object's address before the
  // handle exists; perform() fills it in before the transfer.
  explicit Transfer(const Request& request)
      : body(nullptr, request.max_body, request.error_bodies) {}
  BoundedBody body;
  std::vector<std::string> answer_headers;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
};

// libcurl's header callback: keeps each header line of the final answer, at most
// kMaxHeaderBytes of them; a longer head ends the transfer.
std::size_t take_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Counts status lines, line ends and interim answers too, and is not reset when the lines are
  // cleared, so the limit covers everything received: 65,536 bytes pass, one more ends the
  // transfer.
  transfer.header_bytes += length;
  if (transfer.header_bytes > kMaxHeaderBytes) {
    transfer.headers_too_large = true;
    return 0;
  }
  std::string_view line(data, length);
  // The blank line that closes a head becomes empty here and is then not stored.
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // An exception may not leave a noexcept callback: it would end the whole program. Returning 0
  // instead of `length` makes libcurl abort this transfer alone.
  try {
    if (line.starts_with("HTTP/")) {
      transfer.answer_headers.clear();  // A new answer (after an interim one) starts here.
    } else if (!line.empty()) {
      transfer.answer_headers.emplace_back(line);
    }
  } catch (const std::exception&) {  // Out of memory: only this transfer ends.
    return 0;
  }
  return length;
}

// libcurl's progress callback: ends the transfer once its request's stop is requested.
int stop_requested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

// Trusts `request.root_pem` alone and reaches the host at the address `request.resolve` gives.
bool pin_host(CURL* handle, const Request& request, Slist& resolve) {
  curl_blob root{const_cast<char*>(request.root_pem.data()), request.root_pem.size(),
                 CURL_BLOB_COPY};
  // Without the two nulls, a CA folder built into libcurl could add roots beside the given one.
  // The append must precede resolve.get(), since a list has no head before its first entry.
  return set(handle, CURLOPT_CAINFO, static_cast<const char*>(nullptr)) &&
         set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
         set(handle, CURLOPT_CAINFO_BLOB, &root) && append(resolve, request.resolve) &&
         set(handle, CURLOPT_RESOLVE, resolve.get());
}

// Nullopt leaves the handle's proxy setting to set_up(), which has already set it to none; it does
// not count as a failure there.
std::optional<gateway::ProxySetup> route_through_gateway(CURL* handle, const Request& request) {
  switch (request.route) {
    case Route::Gateway:
      return gateway::configure(handle, request.url);
    case Route::GatewayDuvo:
      return gateway::configure_duvo(handle, request.url);
    case Route::GatewayDirectOnly:
      return gateway::configure_direct_only(handle, request.url);
    case Route::Direct:
      break;
  }
  return std::nullopt;
}

// The shared policy on `transfer`'s handle for `request`. False when libcurl refused any of it.
bool set_up(Prepared& transfer, const Request& request, WriteFunction write, void* write_data) {
  CURL* handle = transfer.handle.get();
  for (const std::string& line : request.headers) {
    if (!append(transfer.headers, line)) {
      return false;
    }
  }
  // An empty CURLOPT_PROXY is what makes libcurl ignore the proxy environment variables. It must
  // be set before the gateway's step below, which may put a proxy in its place. With redirects
  // off, a 302 comes back as a status like any other.
  bool ready =
      set(handle, CURLOPT_URL, request.url.c_str()) &&
      set(handle, CURLOPT_PROTOCOLS_STR, request.loopback_http ? "http" : "https") &&
      set(handle, CURLOPT_FOLLOWLOCATION, 0L) && set(handle, CURLOPT_PROXY, "") &&
      set(handle, CURLOPT_NOSIGNAL, 1L) && set(handle, CURLOPT_SSL_VERIFYPEER, 1L) &&
      set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
      set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())) &&
      set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count())) &&
      set(handle, CURLOPT_HTTPHEADER, transfer.headers.get()) &&
      set(handle, CURLOPT_WRITEFUNCTION, write) && set(handle, CURLOPT_WRITEDATA, write_data);
  if (ready && !request.user_agent.empty()) {
    ready = set(handle, CURLOPT_USERAGENT, request.user_agent.c_str());
  }
  if (ready && request.method == "GET" && !request.body.has_value()) {
    ready = set(handle, CURLOPT_HTTPGET, 1L);
  } else if (ready) {
    // Changes only the word in the request line. A PUT with a body goes out as libcurl's POST form
    // with "PUT" as its method; a GET with a body also comes this way, as POSTFIELDS would
    // otherwise turn it into a POST.
    ready = set(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (ready && request.body.has_value()) {
    // The explicit size lets a body with zero bytes in it go out whole, where libcurl would
    // otherwise stop at the first one. The data itself is not copied.
    ready =
        set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) &&
        set(handle, CURLOPT_POSTFIELDS, request.body->data());
  }
  if (ready && request.stop.stop_possible()) {
    // libcurl leaves the progress callback uncalled until NOPROGRESS is 0. A token that can never
    // be stopped skips all this.
    ready = set(handle, CURLOPT_NOPROGRESS, 0L) &&
            set(handle, CURLOPT_XFERINFOFUNCTION, &stop_requested) &&
            set(handle, CURLOPT_XFERINFODATA,
                const_cast<void*>(static_cast<const void*>(&request.stop)));
  }
  if (request.loopback_http) {
    return ready;  // The developer's server on 127.0.0.1, directly.
  }
  if (!request.root_pem.empty()) {
    // Returns before the gateway and test transport steps, so neither can change the pinned root
    // or address.
    return ready && pin_host(handle, request, transfer.resolve);
  }
  // A test run's stand-in is reached directly: the gateway's proxy tunnels to the real host.
  if (ready && !request.transport.loopback_port.has_value()) {
    if (std::optional<gateway::ProxySetup> proxy = route_through_gateway(handle, request)) {
      transfer.proxy = std::move(*proxy);
    }
  }
  return ready && curl_handle::reach_test_transport(handle, request.transport, transfer.connect_to,
                                                    transfer.ca_file);
}

}  // namespace

// The method is put into the request line as it is, so a space or line break must not get through.
// "get" and "M-SEARCH" are refused as well.
bool is_method(std::string_view method) {
  if (method.empty()) {
    return false;
  }
  for (const char c : method) {
    if (c < 'A' || c > 'Z') {
      return false;
    }
  }
  return true;
}

std::optional<std::uint16_t> loopback_http_port(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) {
    return std::nullopt;
  }
  url.remove_prefix(kPrefix.size());
  // Without a slash, find() gives npos and the whole rest counts as the port. For "8080/x" `end`
  // is 4 and the port becomes 8080; "80?x" fails at the question mark. Five digits at most keep
  // the sum to 99999, so it cannot overflow before the range check.
  const std::size_t end = std::min(url.find('/'), url.size());
  if (end == 0 || end > 5) {
    return std::nullopt;
  }
  unsigned port = 0;
  for (const char c : url.substr(0, end)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

std::optional<Prepared> prepare(const Request& request, WriteFunction write, void* write_data) {
  const bool url_made = request.loopback_http ? loopback_http_port(request.url).has_value()
                                              : request.url.starts_with("https://");
  if (!url_made || !is_method(request.method)) {
    return std::nullopt;
  }
  Prepared prepared;
  prepared.handle.reset(curl_easy_init());
  if (prepared.handle == nullptr || !set_up(prepared, request, write, write_data)) {
    return std::nullopt;
  }
  return prepared;
}

Response perform(const Request& request) {
  Response response;
  Transfer transfer(request);
  std::optional<Prepared> prepared =
      prepare(request, &take_bounded_body, static_cast<void*>(&transfer.body));
  if (!prepared.has_value()) {
    // Still the default kind, NoClient, as nothing has been sent.
    return response;
  }
  CURL* handle = prepared->handle.get();
  transfer.body.handle = handle;
  if (!(set(handle, CURLOPT_HEADERFUNCTION, &take_header) &&
        set(handle, CURLOPT_HEADERDATA, static_cast<void*>(&transfer)))) {
    return response;
  }
  const CURLcode code = curl_easy_perform(handle);
  // Read even when the transfer failed: a status that came before the failure separates a broken
  // answer from no answer.
  response.status = status_of(handle);
  response.timed_out = code == CURLE_OPERATION_TIMEDOUT;
  const bool success = response.status >= 200 && response.status <= 299;
  // The order matters. An unread error body makes a 404 Answered whatever `code` says, and the
  // size limit is checked before `code`, because stopping at the limit can itself leave an error
  // code. A body is handed over only in the last branch, so a partial one never reaches the
  // caller.
  if (response.status == 0) {
    response.kind = Response::Kind::Unreachable;
  } else if (!success && !request.error_bodies) {
    response.kind = Response::Kind::Answered;  // Its status is the answer; its body unread.
  } else if (transfer.body.too_large || announced_over(handle, request.max_body)) {
    response.kind = Response::Kind::TooLarge;
  } else if (code != CURLE_OK) {
    response.kind = Response::Kind::BrokenOff;
  } else {
    response.kind = Response::Kind::Answered;
    response.body = std::move(transfer.body.body);
  }
  response.headers = std::move(transfer.answer_headers);
  return response;
}

std::optional<std::string> header(const Response& response, std::string_view name) {
  for (const std::string& line : response.headers) {
    const std::size_t colon = line.find(':');
    // Passes over lines of another name length and those without a colon, and keeps name[i] below
    // within bounds. For "Content-Type: text/html" the colon is at 12, the length of
    // "content-type".
    if (colon != name.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < colon && same; ++i) {
      // tolower() is undefined for negative values, which a plain char above 127 can be; hence the
      // casts.
      same = std::tolower(static_cast<unsigned char>(line[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) {
      continue;
    }
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    // A header with nothing after its colon gives an empty string, not nullopt.
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace morvel_network::https
