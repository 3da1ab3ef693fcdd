// The libcurl handles of the app's HTTPS clients as owning types, and the two small calls
// every client makes on them. Owns nothing beyond the handles given to it.
//
//   CurlHandle handle(curl_easy_init());
//   const bool ready = handle != nullptr && set(handle.get(), CURLOPT_URL, url.c_str());
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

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

}  // namespace morvel_network::curl_handle
