/*
 * Sends requests to the online service and turns the outcome into a body or a Dutch sentence. A
 * client is made only after its settings have been tried on a probe request, and keeps them
 * unchanged, so sends share no changing state of their own. Control runs in two steps: send
 * reports what came back, with flags for a body that was too large or broke off, and bytes then
 * decides what that means for the caller. The status and both flags must therefore survive from
 * the first step to the second.
 */
#include "cloud/src/client.h"

#include <utility>

#include "base/src/sha256.h"
#include "network/src/curl_handle.h"
#include "network/src/https.h"

namespace morvel_cloud {
namespace {

using morvel_base::Error;
namespace https = morvel_network::https;

// Redirects count as failures too: a 302 falls outside the range.
bool is_success(long status) { return status >= 200 && status <= 299; }

// How a request of a client with these settings leaves this device.
https::Route route(bool direct_only) {
  return direct_only ? https::Route::GatewayDirectOnly : https::Route::Gateway;
}

}  // namespace

Client::Client(bool direct_only, Transport transport, std::chrono::milliseconds total)
    : direct_only_(direct_only), transport_(std::move(transport)), total_(total) {}

Client::~Client() = default;

Result<std::shared_ptr<const Client>> online_client(bool direct_only, const Transport& transport,
                                                    std::chrono::milliseconds total) {
  // A handle with the client's settings, never used: whether libcurl takes them all.
  https::Request probe;
  probe.url = std::string(kServiceOrigin);
  probe.route = route(direct_only);
  probe.transport = transport;
  // The probe is prepared but not performed, so no body arrives and this one needs neither a
  // buffer nor room.
  morvel_network::curl_handle::BoundedBody unused(nullptr, 0);
  if (!https::prepare(probe, &morvel_network::curl_handle::take_bounded_body,
                      static_cast<void*>(&unused))
           .has_value()) {
    return Error("Online netwerkclient kon niet starten");
  }
  // The constructor is private and open to this friend only, so std::make_shared could not call
  // it.
  return std::shared_ptr<const Client>(new Client(direct_only, transport, total));
}

std::optional<Answer> Client::send(const Request& request, std::uint64_t limit) const {
  https::Request made;
  made.method = std::string(request.method);
  made.url = request.url;
  // Only the headers the service expects: libcurl's own Accept and Expect are left out.
  made.headers = {"Accept:", "Expect:", "Authorization: Bearer " + std::string(request.token)};
  // Tests presence, not length: an empty body that was given is still announced as JSON.
  if (request.body.has_value()) {
    made.headers.emplace_back("Content-Type: application/json");
    made.body = std::string(*request.body);
  }
  // The value goes out exactly as given, so any quotes it needs must already be in it.
  if (request.if_match.has_value()) {
    made.headers.emplace_back("If-Match: " + std::string(*request.if_match));
  }
  made.max_body = static_cast<std::size_t>(limit);
  made.connect_timeout = kConnectTimeout;
  made.total_timeout = total_;
  made.user_agent = std::string(kUserAgent);
  made.route = route(direct_only_);
  made.transport = transport_;
  https::Response response = https::perform(made);
  // Only these two kinds mean that there is no answer to judge. A body that is too large or broken
  // off still has a status, so it is returned with its flag set.
  if (response.kind == https::Response::Kind::NoClient ||
      response.kind == https::Response::Kind::Unreachable) {
    return std::nullopt;
  }
  Answer answer;
  answer.status = response.status;
  answer.too_large = response.kind == https::Response::Kind::TooLarge;
  answer.broken = response.kind == https::Response::Kind::BrokenOff;
  answer.body = std::move(response.body);
  return answer;
}

std::string expired_code_sentence() {
  return "Apparaatcode is verlopen of ingetrokken. Maak op " + std::string(kServiceHost) +
         " een nieuwe code.";
}

// Judges the status first, then the size, then the break: a 404 whose body broke off is still
// reported as a 404.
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
  // Takes every other status outside 200 to 299, such as 304 or 500, so it must follow the
  // specific cases above.
  if (!is_success(status)) {
    return Error("Online opslag is tijdelijk niet beschikbaar; lokale gegevens blijven bruikbaar.");
  }
  // The limit itself is allowed: with 4096, a body of 4096 bytes passes and one of 4097 fails. The
  // size is compared again because this limit is passed separately from the one given to send.
  if (answer.too_large || answer.body.size() > limit) {
    return Error(kTooLarge);
  }
  if (answer.broken) {
    return Error("Online download onderbroken; lokale gegevens behouden");
  }
  // The explicit move avoids a copy, since a member of a parameter isn't moved automatically on
  // return.
  return std::move(answer.body);
}

std::string sha(std::string_view data) { return morvel_base::sha256::hex(data); }

}  // namespace morvel_cloud
