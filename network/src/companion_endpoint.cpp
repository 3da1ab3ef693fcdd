/*
 * Turns queries and endpoint records into JSON and back, and decides which app may be asked what.
 * Both ends of the link depend on it: the server's endpoint file gets its text from endpoint_text,
 * and a client gets port and key back through endpoint(), which finds the app's directory, reads
 * the file and passes the text to read_endpoint. The readers answer one fixed sentence for every
 * malformed input, so the message does not tell which check failed. The only data kept at file
 * level are constant tables.
 */
#include "network/src/companion_endpoint.h"

#include <utility>

#include <boost/json.hpp>

#include "base/src/files.h"
#include "base/src/json.h"
#include "base/src/record.h"
#include "network/src/diagnostics.h"
#include "network/src/loopback_server.h"

namespace morvel_network::companion {
namespace {

using morvel_base::Error;
namespace json = morvel_base::json;
namespace record = morvel_base::record;

constexpr std::string_view kInvalidEndpoint = "Lokale appkoppeling ongeldig";
constexpr std::string_view kNotSaved = "Appkoppeling niet opgeslagen";
constexpr std::string_view kNotPrivate = "Private appkoppeling ontbreekt";
constexpr std::string_view kUnknownQuery = "Onbekende appstatusvraag";

// The order matters: read_endpoint fetches fields by position, 0 for app, 1 for port and 2 for
// key, so moving a name here means changing those indexes too.
constexpr std::string_view kEndpointFields[] = {"app", "port", "key"};

struct KindName {
  Query::Kind kind;
  std::string_view name;
  std::string_view field;  // Empty for unit kinds.
};
// Writer and reader share these rows. An empty field name is what makes a kind a unit kind, so a
// new kind with a body must name its field here.
constexpr KindName kKinds[] = {
    {Query::Kind::recorder_mac_status, "recorder_mac_status", ""},
    {Query::Kind::recorder_mac_find, "recorder_mac_find", ""},
    {Query::Kind::diagnostics, "diagnostics", ""},
    {Query::Kind::diagnostic_upload, "diagnostic_upload", "diagnosis"},
    {Query::Kind::support, "support", "input"},
};

const KindName& kind_name(Query::Kind kind) {
  for (const KindName& entry : kKinds) {
    if (entry.kind == kind) {
      return entry;
    }
  }
  // Reached only for a Kind value that has no row. Index 2 is the diagnostics row, so inserting a
  // row above it changes this fallback.
  return kKinds[2];
}

const KindName* find_kind(std::string_view name) {
  for (const KindName& entry : kKinds) {
    if (entry.name == name) {
      return &entry;
    }
  }
  return nullptr;
}

constexpr std::string_view kSupportOps[] = {"answer", "remote", "pending", "diagnose",
                                            "remote_status"};

// The size is measured on the input serialized again, not on the text as it arrived: 4096 bytes
// pass, 4097 do not. An input that is no object, or whose op is missing or not a string, leaves
// text null and is refused.
bool support_allowed(const boost::json::value& input) {
  if (json::record_text(input).size() > kMaxSupportInputBytes) {
    return false;
  }
  const boost::json::object* object = input.if_object();
  const boost::json::value* op = object != nullptr ? object->if_contains("op") : nullptr;
  const boost::json::string* text = op != nullptr ? op->if_string() : nullptr;
  if (text == nullptr) {
    return false;
  }
  for (const std::string_view allowed : kSupportOps) {
    if (*text == allowed) {
      return true;
    }
  }
  return false;
}

}  // namespace

boost::json::value query_json(const Query& query) {
  const KindName& entry = kind_name(query.kind);
  if (entry.field.empty()) {
    return boost::json::value(entry.name);
  }
  boost::json::object inner;
  inner[entry.field] = query.field;
  boost::json::object outer;
  outer[entry.name] = std::move(inner);
  return outer;
}

Result<Query> read_query(const boost::json::value& value) {
  if (const boost::json::string* name = value.if_string()) {
    const KindName* entry = find_kind(*name);
    // A bare string has no room for a body, so "support" on its own is refused here while
    // "diagnostics" passes.
    if (entry == nullptr || !entry->field.empty()) {
      return Error(kUnknownQuery);
    }
    return Query{entry->kind, nullptr};
  }
  const boost::json::object* outer = value.if_object();
  // Requiring exactly one member also keeps begin() below from being dereferenced on an empty
  // object.
  if (outer == nullptr || outer->size() != 1) {
    return Error(kUnknownQuery);
  }
  const KindName* entry = find_kind(outer->begin()->key());
  if (entry == nullptr) {
    return Error(kUnknownQuery);
  }
  const boost::json::value& body = outer->begin()->value();
  if (entry->field.empty()) {
    if (!body.is_null()) {
      return Error(kUnknownQuery);
    }
    return Query{entry->kind, nullptr};
  }
  const boost::json::object* inner = body.if_object();
  // One member that is also the expected one leaves no room for extras, and at() below cannot
  // miss. The field's content is not judged here: {"support":{"input":5}} is read, and
  // query_allowed turns it down later.
  if (inner == nullptr || inner->size() != 1 || !inner->contains(entry->field)) {
    return Error(kUnknownQuery);
  }
  return Query{entry->kind, inner->at(entry->field)};
}

bool same_query(const Query& a, const Query& b) {
  return a.kind == b.kind && json::equal(a.field, b.field);
}

std::string endpoint_text(const Endpoint& endpoint) {
  boost::json::object object;
  object["app"] = wire_name(endpoint.app);
  object["port"] = endpoint.port;
  object["key"] = record::bytes_to_json(endpoint.key);
  return json::record_text(object);
}

Result<Endpoint> read_endpoint(std::string_view text) {
  const Result<boost::json::value> parsed = json::parse(text, kMaxEndpointBytes);
  if (!parsed.has_value()) {
    return Error(kInvalidEndpoint);
  }
  const Result<record::Fields> fields = record::Fields::read(*parsed, kEndpointFields, {});
  if (!fields.has_value()) {
    return Error(kInvalidEndpoint);
  }
  const Result<const boost::json::value*> app_value = fields->value(0);
  const Result<App> app = app_value.has_value() ? read_app(**app_value) : Error(kInvalidEndpoint);
  const Result<std::uint16_t> port = fields->integer<std::uint16_t>(1);
  const Result<std::vector<std::uint8_t>> key = fields->bytes(2);
  Endpoint endpoint;
  // The length has to match before the copy below, because endpoint.key has a fixed size. Port 0
  // is accepted here; contact and query refuse it before they connect.
  if (!app.has_value() || !port.has_value() || !key.has_value() ||
      key->size() != endpoint.key.size()) {
    return Error(kInvalidEndpoint);
  }
  endpoint.app = *app;
  endpoint.port = *port;
  std::copy(key->begin(), key->end(), endpoint.key.begin());
  return endpoint;
}

Result<void> write_endpoint(const std::filesystem::path& data_dir, const Endpoint& endpoint) {
  // The key is never readable by others, not even for a moment over an older file that was
  // wider, and no link at the name is followed.
  return publish_private(data_dir / kEndpointFileName, endpoint_text(endpoint), kNotSaved,
                         kNotPrivate);
}

Result<Endpoint> endpoint(App app) {
  const std::filesystem::path dir = TRY(app_dir(app));
  const Result<std::string> text =
      morvel_base::files::read_file(dir / kEndpointFileName, kMaxEndpointBytes);
  if (!text.has_value()) {
    // An oversized file is there but unusable, so it counts as invalid. Every other read failure
    // is taken to mean that the app is not running yet.
    if (text.error() == morvel_base::files::kTooLarge) {
      return Error(kInvalidEndpoint);
    }
    return Error(std::string(display_name(app)) + " is nog niet actief");
  }
  return read_endpoint(*text);
}

// The client asks this before it connects and the server asks it again before its hook runs, so a
// new rule here applies at both ends. A kind outside the enum falls through to false.
bool query_allowed(App app, const Query& query) {
  switch (query.kind) {
    case Query::Kind::diagnostics:
      return true;
    case Query::Kind::recorder_mac_status:
    case Query::Kind::recorder_mac_find:
      return app == App::recorder;
    case Query::Kind::diagnostic_upload:
      return app == App::setlist && diagnostics::validate(query.field).has_value();
    case Query::Kind::support:
      return app == App::setlist && support_allowed(query.field);
  }
  return false;
}

}  // namespace morvel_network::companion
