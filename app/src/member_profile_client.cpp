/*
 * Carries one profile request to the service and back. The caller's Request becomes a list of
 * header lines and an https::Request with fixed limits; https::perform sends it, and the kind of
 * its response is mapped one to one onto an Outcome. Nothing is kept between calls, and no failure
 * is retried here.
 */
#include "app/src/member_profile_client.h"

#include <utility>

#include "browser-bridge/src/local_access.h"
#include "network/src/https.h"

namespace morvel_setlist_app_lib::member_profile_client {
namespace {

namespace https = morvel_network::https;

// Only the headers the service expects: libcurl's own Accept and Expect are left out.
std::vector<std::string> headers_of(const Request& request) {
  // A name with a colon and no value is how libcurl is told to drop a header it would add itself.
  std::vector<std::string> headers = {"Expect:", "Accept: application/json",
                                      "Authorization: Bearer " + std::string(request.token)};
  if (request.grant.has_value()) {
    headers.push_back(std::string(morvel_browser_bridge::local_access::kProfileGrantHeader) + ": " +
                      std::string(*request.grant));
  }
  if (request.if_match.has_value()) {
    headers.push_back("If-Match: " + std::string(*request.if_match));
  }
  if (request.body.has_value()) {
    headers.push_back("Content-Type: application/json");
  }
  return headers;
}

}  // namespace

Outcome exchange(const Request& request, const morvel_cloud::Transport& transport) {
  Outcome outcome;
  // Checked before the request is built, so a refused method sends nothing and leaves status at 0.
  if (!https::is_method(request.method)) {
    outcome.kind = Outcome::Kind::BadMethod;
    return outcome;
  }
  https::Request sent;
  sent.method = std::string(request.method);
  sent.url = std::string(morvel_cloud::kServiceOrigin) + std::string(kPath);
  sent.headers = headers_of(request);
  // A body that is present but empty is still passed on as a body, in step with its Content-Type
  // header.
  if (request.body.has_value()) {
    sent.body = std::string(*request.body);
  }
  sent.max_body = kMaxAnswer;
  sent.error_bodies = true;  // The service explains a refusal in the body.
  sent.connect_timeout = kConnectTimeout;
  sent.total_timeout = kTotalTimeout;
  sent.transport = transport;
  https::Response response = https::perform(sent);
  // Copied before the kind is looked at, so a caller also sees the status of a TooLarge or
  // BrokenOff answer; the body is handed over for Answered alone.
  outcome.status = response.status;
  switch (response.kind) {
    case https::Response::Kind::NoClient:
      outcome.kind = Outcome::Kind::NoClient;
      break;
    case https::Response::Kind::Unreachable:
      outcome.kind = Outcome::Kind::Unreachable;
      break;
    case https::Response::Kind::TooLarge:
      outcome.kind = Outcome::Kind::TooLarge;
      break;
    case https::Response::Kind::BrokenOff:
      outcome.kind = Outcome::Kind::BrokenOff;
      break;
    case https::Response::Kind::Answered:
      outcome.kind = Outcome::Kind::Answered;
      outcome.body = std::move(response.body);
      break;
  }
  return outcome;
}

}  // namespace morvel_setlist_app_lib::member_profile_client
