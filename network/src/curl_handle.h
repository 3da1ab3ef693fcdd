// The libcurl handles of the app's HTTPS clients as owning types, the small calls every client
// makes on them, and the size-limited reader of an answer held in memory. Owns nothing beyond
// the handles given to it.
//
//   CurlHandle handle(curl_easy_init());
//   const bool ready = handle != nullptr && set(handle.get(), CURLOPT_URL, url.c_str());
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "network/src/test_transport.h"

namespace morvel_network::curl_handle {

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlFree>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Appends the header `line` to `list` (a null list starts one). False when libcurl could not
// take it; the list is then freed and left null, so a later append cannot hide the loss.
inline bool append(Slist& list, const std::string& line) {
  curl_slist* more = curl_slist_append(list.get(), line.c_str());
  if (more == nullptr) {
    list.reset();
    return false;
  }
  (void)list.release();  // `more` is the same list, grown.
  list.reset(more);
  return true;
}

// Whether libcurl took `option`.
template <typename T>
bool set(CURL* handle, CURLoption option, T value) {
  return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

// The status of the last response on `handle`; 0 while none came in.
inline long status_of(CURL* handle) {
  long status = 0;
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    return 0;
  }
  return status;
}

// Points `handle` at a headless test run's stand-in: connects to its loopback port instead
// of the real host and trusts its certificates, when `transport` names them. `connect_to` and
// `ca_file` hold what libcurl then points at and must outlive the transfer. False when libcurl
// could not take it.
inline bool reach_test_transport(CURL* handle, const TestTransport& transport, Slist& connect_to,
                                 std::string& ca_file) {
  if (transport.loopback_port.has_value() &&
      !(append(connect_to, "::127.0.0.1:" + std::to_string(*transport.loopback_port)) &&
        set(handle, CURLOPT_CONNECT_TO, connect_to.get()))) {
    return false;
  }
  ca_file = transport.ca_file.string();
  return ca_file.empty() || (set(handle, CURLOPT_CAINFO, ca_file.c_str()) &&
                             set(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
}

// Whether the answer on `handle` announced a body of more than `limit` bytes.
inline bool announced_over(CURL* handle, std::size_t limit) {
  curl_off_t length = -1;  // -1: no length announced.
  return curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
         length > static_cast<curl_off_t>(limit);
}

// An answer's body read into memory up to `limit` bytes, through take_bounded_body:
//
//   BoundedBody body{handle, kMaxAnswer};
//   set(handle, CURLOPT_WRITEFUNCTION, &take_bounded_body) &&
//       set(handle, CURLOPT_WRITEDATA, static_cast<void*>(&body));
struct BoundedBody {
  BoundedBody(CURL* handle_, std::size_t limit_, bool error_bodies_ = false)
      : handle(handle_), limit(limit_), error_bodies(error_bodies_) {}

  CURL* handle;  // The transfer's handle, owned by the caller; may be set later.
  std::size_t limit;
  bool error_bodies;  // Also read the body of a status outside 2xx.
  std::string body;
  bool too_large = false;  // The transfer stopped at the limit, announced or streamed.
};

// libcurl's write callback for a BoundedBody (the write data). Stops the transfer at the first
// byte past the limit, or at once when a length over it was announced, so an oversized answer
// is never read to its end; unless `error_bodies`, an error status stops it before its body.
inline std::size_t take_bounded_body(char* data, std::size_t size, std::size_t count,
                                     void* user) noexcept {
  BoundedBody& taken = *static_cast<BoundedBody*>(user);
  const std::size_t length = size * count;  // libcurl always passes size 1.
  const long status = status_of(taken.handle);
  if (!taken.error_bodies && (status < 200 || status > 299)) {
    return CURL_WRITEFUNC_ERROR;
  }
  if (announced_over(taken.handle, taken.limit) || length > taken.limit - taken.body.size()) {
    taken.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    taken.body.append(data, length);
  } catch (const std::exception&) {  // Out of memory: only this transfer ends.
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

}  // namespace morvel_network::curl_handle
