/*
 * Turns a discovery beacon into JSON text and back, and decides whether a received one concerns
 * this device. parse judges only form and gives no value on any failure, without saying which;
 * accepted_by then judges the content, so a parsed beacon still has to pass it.
 */
#include "peer/src/beacon.h"

#include <boost/json/object.hpp>

#include "base/src/json.h"
#include "base/src/record.h"
#include "base/src/uuid.h"

namespace morvel_peer {
namespace {

namespace bj = boost::json;
namespace record = morvel_base::record;

// parse reads by position in this list, so its indexes 0 to 3 must follow any reordering.
constexpr std::string_view kFields[] = {"version", "id", "group", "port"};

}  // namespace

std::string Beacon::to_text() const {
  bj::object out;
  out.emplace("version", version);
  out.emplace("id", id);
  out.emplace("group", group);
  out.emplace("port", port);
  return morvel_base::json::record_text(out);
}

std::optional<Beacon> Beacon::parse(std::string_view datagram) {
  auto json = morvel_base::json::parse(datagram, kMaxBeacon);
  if (!json.has_value() || !json->is_object()) {
    return std::nullopt;
  }
  auto fields = record::Fields::read(*json, kFields, {});
  if (!fields.has_value()) {
    return std::nullopt;
  }
  auto version = fields->integer<std::uint8_t>(0);
  auto id = fields->text(1);
  auto group = fields->text(2);
  auto port = fields->integer<std::uint16_t>(3);
  if (!version || !id || !group || !port) {
    return std::nullopt;
  }
  return Beacon{*version, std::move(*id), std::move(*group), *port};
}

// Port 80 fits the field and parses, but is refused here.
bool Beacon::accepted_by(std::string_view own_id, std::string_view own_group) const {
  return version == 1 && morvel_base::uuid::is_uuid(id) && id != own_id && group == own_group &&
         port >= 1024;
}

}  // namespace morvel_peer
