/*
 * Runs one show library in memory and answers in text. Opening builds a controller from a snapshot
 * or from fresh data, and the instance calls then go to that controller, which holds all the
 * state. Requests and store merges go in as JSON values through the controller's api and come back
 * as canonical text. The two static checks need no open library: they parse, convert and validate
 * a text on its own.
 */
#include "browser-client/core/src/browser_core.h"

#include <cstddef>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/src/json.h"
#include "core/src/data.h"
#include "core/src/domain.h"
#include "core/src/following.h"
#include "core/src/leadership.h"
#include "core/src/sync.h"

namespace morvel_browser_client {
namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
using morvel_base::Error;
using morvel_show_core::Controller;
using morvel_show_core::Persistence;

// These fixed sentences replace the parser's own error, so the caller never sees parse details.
constexpr std::string_view kBadBody = "De opdracht van de webapp is geen geldige JSON.";
constexpr std::string_view kBadStore = "Synchronisatiepakket ongeldig";
constexpr std::string_view kBadLeadership = "Leidende nummerkeuze ongeldig";
// The same bound as the desktop's "sync/import_text" and its library file.
constexpr std::size_t kMaxStoreText = 6 * 1024 * 1024;
constexpr std::size_t kMaxLeadershipText = 4 * 1024;

}  // namespace

Result<BrowserCore> BrowserCore::open(std::string_view snapshot) {
  if (snapshot.empty()) {
    // An empty snapshot skips the parser, which needs a JSON text, and starts from fresh data.
    return BrowserCore(
        TRY(Controller::from_data({}, Controller::fresh_data(), Persistence::Private)));
  }
  // Checked before parsing, so an oversized text costs no parsing work.
  if (snapshot.size() > morvel_show_core::kMaxLibraryFile) {
    return Error("Bibliotheek is te groot");
  }
  morvel_show_core::Data data = TRY(morvel_show_core::Data::from_text(snapshot));
  return BrowserCore(TRY(Controller::from_data({}, std::move(data), Persistence::Private)));
}

Result<std::string> BrowserCore::request(std::string_view path, std::string_view body) {
  bj::value parsed;
  // Without a body `parsed` stays JSON null, and that is what the action receives.
  if (!body.empty()) {
    Result<bj::value> read = json::parse(body, morvel_show_core::kMaxLibraryFile);
    if (!read.has_value()) {
      return Error(kBadBody);
    }
    parsed = std::move(read).value();
  }
  // An error of the action itself passes through unchanged; only a body that can't be parsed gets
  // the fixed sentence.
  return json::canonical_text(TRY(controller_.api(path, parsed)));
}

Result<std::string> BrowserCore::snapshot() const { return controller_.private_snapshot_text(); }

std::string BrowserCore::digest() const { return controller_.revision_digest(); }

Result<bool> BrowserCore::follow(std::string_view position) {
  // Read in full before the controller is touched, so an unreadable position changes nothing.
  const auto read = TRY(morvel_show_core::following::ShowPosition::from_text(position));
  return controller_.follow_position(read);
}

Result<std::string> BrowserCore::import_store(std::string_view store) {
  // The store travels as one string, {"text": "..."}, and isn't parsed here: the controller's
  // import action judges it.
  bj::object body;
  body["text"] = bj::string(store);
  return json::canonical_text(TRY(controller_.api("sync/import_text", bj::value(std::move(body)))));
}

std::string BrowserCore::raw_store() const { return controller_.data().store.to_text(); }

// Bad JSON and a wrong shape give the same sentence, while a store that reads well but breaks a
// domain rule gets the sentence of that rule.
Result<void> BrowserCore::check_store(std::string_view text) {
  Result<bj::value> parsed = json::parse(text, kMaxStoreText);
  if (!parsed.has_value()) {
    return Error(kBadStore);
  }
  Result<morvel_show_core::sync::Store> store =
      morvel_show_core::sync::Store::from_json(std::move(parsed).value());
  if (!store.has_value()) {
    return Error(kBadStore);
  }
  return morvel_show_core::validate_domain(*store);
}

Result<std::string> BrowserCore::check_leadership(std::string_view text) {
  Result<bj::value> parsed = json::parse(text, kMaxLeadershipText);
  if (!parsed.has_value()) {
    return Error(kBadLeadership);
  }
  Result<morvel_show_core::leadership::Leadership> record =
      morvel_show_core::leadership::Leadership::from_json(*parsed);
  if (!record.has_value()) {
    return Error(kBadLeadership);
  }
  // Runs before the record is written out again, so a returned text has passed validation; its
  // error goes to the caller as it is.
  TRY(record->validate());
  return json::record_text(record->to_json());
}

}  // namespace morvel_browser_client
