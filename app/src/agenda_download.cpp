#include "app/src/agenda_download.h"

#include <string>
#include <string_view>
#include <utility>

#include "base/src/text.h"
#include "core/src/agenda.h"
#include "network/src/https.h"

namespace morvel_setlist_app_lib::agenda_download {
namespace {

using morvel_base::Error;
namespace https = morvel_network::https;

// Whether `body` starts, after a byte order mark and white space, with "<": a web page (or
// other markup), never a calendar, which starts with "BEGIN:".
bool looks_like_markup(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) {
    body.remove_prefix(3);
  }
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && body[first] == '<';
}

// The first fault of a finished transfer, in the order a reader of the answer meets them:
// no answer, its status, its size, its end, its text, what it holds.
Result<std::string> judge(https::Response response) {
  using Kind = https::Response::Kind;
  if (response.kind == Kind::NoClient) {
    return Error(kClientFailed);
  }
  if (response.kind == Kind::Unreachable) {
    return Error(kUnreachable);
  }
  if (response.status < 200 || response.status > 299) {
    return Error(std::string(kStatusPrefix) + std::to_string(response.status) +
                 std::string(kStatusSuffix));
  }
  if (response.kind == Kind::TooLarge) {
    return Error(kTooLarge);
  }
  if (response.kind == Kind::BrokenOff) {
    return Error(kBrokenOff);
  }
  if (!morvel_base::text::is_utf8(response.body)) {
    return Error(kNotUtf8);
  }
  if (looks_like_markup(response.body)) {
    return Error(kWebPage);
  }
  return std::move(response.body);
}

}  // namespace

Options options_from_environment() {
  return morvel_network::test_transport_from_environment(kPortVariable, kCaFileVariable);
}

Result<std::string> fetch(std::string_view address, const Options& options) {
  TRY(morvel_show_core::agenda::validate_feed(address));
  // Through the gateway's local proxy when one runs, else directly; a test run's stand-in on
  // 127.0.0.1 (validate_feed has pinned the address's host and port).
  https::Request request;
  request.url = std::string(address);
  request.headers = {"Accept: text/calendar"};
  request.max_body = kMaxFeedBytes;
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kTotalTimeout;
  request.user_agent = std::string(kUserAgent);
  request.transport = options;
  return judge(https::perform(request));
}

}  // namespace morvel_setlist_app_lib::agenda_download
