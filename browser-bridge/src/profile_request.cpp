/*
 * Turns a browser's profile message into a ProfileRequest in one pass of checks that stops at the
 * first failure. Shape and size come first, then the ticket and its match with the link's claims,
 * and last the rules of the method. The outgoing request is built anew from checked fields, so the
 * ticket travels beside it and not inside it.
 */
#include "browser-bridge/src/profile_request.h"

#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

#include "base/src/json.h"

namespace morvel_browser_bridge::server {

namespace bj = boost::json;
using morvel_base::Error;
using morvel_base::Result;

Result<ProfileRequest> member_profile_request(const identity::Identity& identity,
                                              const grants::Claims& claims, bj::value body) {
  const bj::object* fields = body.if_object();
  if (fields == nullptr || !fields->contains("ticket") || !fields->contains("method") ||
      !fields->contains("body")) {
    return Error("Ongeldig profielbericht");
  }
  // With the three required names found above, this leaves `if_match` as the only optional member;
  // any other name refuses the message.
  for (const auto& [key, value] : *fields) {
    if (key != "ticket" && key != "method" && key != "if_match" && key != "body") {
      return Error("Ongeldig profielbericht");
    }
  }
  // Counts the whole message, ticket included, before the ticket is read or verified.
  if (morvel_base::json::canonical_text(body).size() > kMaxProfileMessage) {
    return Error("Profielbericht is te groot");
  }
  const Result<local_access::LocalAccess> ticket =
      local_access::LocalAccess::read(fields->at("ticket"));
  if (!ticket.has_value()) {
    return Error("Lokaal toegangsticket ongeldig");
  }
  const grants::Claims local = TRY(ticket->verify(identity));
  // A ticket that verifies may still belong to another link, so all six claims must agree.
  // `writable` must be equal too: a read-only ticket is refused on a writable link, and the
  // reverse.
  if (local.browser != claims.browser || local.service != claims.service ||
      local.namespace_ != claims.namespace_ || local.issuer != claims.issuer ||
      local.member != claims.member || local.writable != claims.writable) {
    return Error("Profielticket hoort niet bij deze eigen webkoppeling");
  }
  const bj::value& method = fields->at("method");
  if (!method.is_string()) {
    return Error("Profielmethode ontbreekt");
  }
  const std::string_view name = method.get_string();
  if (name != "GET" && name != "PUT") {
    return Error("Alleen GET en PUT zijn beschikbaar");
  }
  const bj::value& data = fields->at("body");
  bj::object request;
  request["method"] = name;
  // A GET still has to carry `body`, as null. It returns before `if_match` is looked at, so that
  // member does not reach the request.
  if (name == "GET") {
    if (!data.is_null()) {
      return Error("GET bevat geen profielgegevens");
    }
    return ProfileRequest{*ticket, bj::value(std::move(request))};
  }
  if (data.is_null()) {
    return Error("Profielgegevens ontbreken");
  }
  // Absent is fine, but a present `if_match` must be a string; null is refused.
  if (const bj::value* if_match = fields->if_contains("if_match"); if_match != nullptr) {
    if (!if_match->is_string()) {
      return Error("If-Match is ongeldig");
    }
    request["if_match"] = *if_match;
  }
  request["body"] = data;
  return ProfileRequest{*ticket, bj::value(std::move(request))};
}

}  // namespace morvel_browser_bridge::server
