// The BandHelper import: a whole request body as JSON text. Strings may carry any bytes, as a
// value a caller builds may: the text is read by Boost.JSON with invalid UTF-8 allowed. One
// request always converts to the same bundle; the preview changes nothing and answers as the
// import does; the import keeps the bundle limits ("Import is te groot") and either saves so
// that the library reopens to the same state, or refuses and leaves the library file byte for
// byte as it was. An export with more than 300 setlist rows is never imported.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/src/json.h"
#include "core/src/bandhelper.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace bj = boost::json;
namespace bandhelper = morvel_show_core::bandhelper;
using morvel_fuzz::require;

constexpr std::string_view kTooLarge = "Import is te groot";
constexpr std::string_view kLibraryTooLarge = "Bibliotheek is te groot";
constexpr std::size_t kMaxSets = 300;

// The bundle `body` converts to on its own, or nothing when it does not convert.
std::optional<bj::value> converted_bundle(const bj::value& body) {
  morvel_base::Result<bandhelper::Request> request = bandhelper::Request::from_json(body);
  if (!request.has_value()) {
    return std::nullopt;
  }
  morvel_base::Result<bandhelper::Converted> converted =
      bandhelper::convert(std::move(request).value());
  if (!converted.has_value()) {
    return std::nullopt;
  }
  return std::move(converted->bundle);
}

// Whether `bundle` holds more records of some kind than one import takes.
bool over_bundle_limits(const bj::value& bundle) {
  const bj::object* lists = bundle.if_object();
  if (lists == nullptr) {
    return false;
  }
  const std::pair<std::string_view, std::size_t> limits[] = {{"songs", 2000},
                                                             {"sets", kMaxSets},
                                                             {"presets", 2000},
                                                             {"devices", 128},
                                                             {"source_layouts", 1000}};
  for (const auto& [list, limit] : limits) {
    const bj::value* records = lists->if_contains(list);
    if (records != nullptr && records->is_array() && records->get_array().size() > limit) {
      return true;
    }
  }
  return false;
}

// The rows of the export's "set_list" and "smart_list" tables that every context imports: no
// "projects", "users" or "active" cell. Each becomes a setlist of the bundle, if it converts.
std::size_t setlist_rows_for_everyone(const bj::value& body) {
  const bj::object* request = body.if_object();
  const bj::value* export_ = request != nullptr ? request->if_contains("export") : nullptr;
  const bj::object* tables = export_ != nullptr ? export_->if_object() : nullptr;
  if (tables == nullptr) {
    return 0;
  }
  std::size_t count = 0;
  for (const std::string_view name : {"set_list", "smart_list"}) {
    const bj::value* table = tables->if_contains(name);
    if (table == nullptr || !table->is_object()) {
      continue;
    }
    for (const bj::key_value_pair& row : table->get_object()) {
      const bj::object* cells = row.value().if_object();
      if (cells != nullptr && !cells->contains("projects") && !cells->contains("users") &&
          !cells->contains("active")) {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bj::parse_options options;
  options.max_depth = 64;
  options.allow_invalid_utf8 = true;
  bj::error_code ec;
  const bj::value body =
      bj::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec, {}, options);
  if (ec) {
    return 0;
  }
  morvel_fuzz::Library library;
  morvel_show_core::Controller& controller = library.controller();

  const bj::value before = morvel_fuzz::state_of(controller.data());
  const morvel_base::Result<bj::value> preview =
      morvel_fuzz::check_action(controller, "library/preview_bandhelper", body);
  require(morvel_base::json::equal(morvel_fuzz::state_of(controller.data()), before),
          "the preview changed the library");

  // The same request converts to the same bundle every time: a repeated import of one export
  // names the same items.
  const std::optional<bj::value> bundle = converted_bundle(body);
  const std::optional<bj::value> again = converted_bundle(body);
  require(bundle.has_value() == again.has_value() &&
              (!bundle.has_value() || morvel_base::json::equal(*bundle, *again)),
          "one request converts to two different bundles");
  const bool over_limits = bundle.has_value() && over_bundle_limits(*bundle);
  const morvel_base::Result<bj::value> imported =
      morvel_fuzz::check_action(controller, "library/import_bandhelper", body);
  if (over_limits) {
    require(!imported.has_value() && imported.error() == kTooLarge,
            "a bundle over the import limits was not refused with their sentence",
            morvel_fuzz::outcome(imported));
  }
  if (setlist_rows_for_everyone(body) > kMaxSets) {
    require(!imported.has_value(), "an export with more setlists than a bundle takes was imported");
  }
  if (!preview.has_value()) {
    require(!imported.has_value() && imported.error() == preview.error(),
            "the import answers otherwise than the preview", preview.error());
  } else if (!imported.has_value()) {
    require(imported.error() == kLibraryTooLarge, "the import refused what the preview accepted",
            imported.error());
  }
  return 0;
}
