// The action dispatcher of the controller: which handler answers which action text.
#include <array>
#include <string>
#include <string_view>

#include "core/src/controller.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

// Sends an action text to its handler in two steps: families recognised by prefix go to a method
// of their own with the full text, and what is left is matched exactly against a table of member
// functions. Separately, action_kind tells how far an action reaches, from a table that api() does
// not consult. A new action may therefore need an entry in both places: a route to be answered,
// and a kind if it does less than change the library.
constexpr std::string_view kUnknownAction = "Onbekende diredadiactie";

using Handler = Result<bj::value> (Controller::*)(const bj::value&);

// Every action that does less than change the library, and what it does instead.
struct Kind {
  std::string_view action;
  Controller::ActionKind kind;
};
// Spans the prefix families too, such as "agenda/preview_ics", whose routes live in their own
// methods; a verb renamed there has to be renamed here as well.
constexpr std::array kKinds = {
    Kind{"set/plan", Controller::ActionKind::Reads},
    Kind{"sync/export", Controller::ActionKind::Reads},
    Kind{"sync/export_text", Controller::ActionKind::Reads},
    Kind{"song/delete_preview", Controller::ActionKind::Reads},
    Kind{"midi/preview", Controller::ActionKind::Reads},
    Kind{"midi/trigger_preview", Controller::ActionKind::Reads},
    Kind{"midi/navigate_preview", Controller::ActionKind::Reads},
    Kind{"smart/preview", Controller::ActionKind::Reads},
    Kind{"agenda/preview_ics", Controller::ActionKind::Reads},
    Kind{"library/preview_bandhelper", Controller::ActionKind::Reads},
    Kind{"library/preview_bundle", Controller::ActionKind::Reads},
    Kind{"song/select", Controller::ActionKind::MovesShow},
    Kind{"song/step", Controller::ActionKind::MovesShow},
    Kind{"set/select", Controller::ActionKind::MovesShow},
    Kind{"device/rename", Controller::ActionKind::RenamesDevice},
};

}  // namespace

// A text that is not listed, unknown ones included, gets the widest kind. "agenda/cache" is an
// example, and a new action counts as changing the library until it is listed.
Controller::ActionKind Controller::action_kind(std::string_view action) {
  for (const Kind& known : kKinds) {
    if (known.action == action) {
      return known.kind;
    }
  }
  return ActionKind::ChangesLibrary;
}

Result<bj::value> Controller::api(std::string_view action, const bj::value& body) {
  // The prefix families own every text under their prefix, known verb or not.
  if (action.starts_with("smart/")) {
    return smart_api(action, body);
  }
  if (action.starts_with("device/")) {
    return device_api(action, body);
  }
  // The longer prefix matters: "midi/preview" and the other plain MIDI actions must fall through
  // to the table below.
  if (action.starts_with("midi/device/") || action == "midi/preset/delete") {
    return midi_management(action, body);
  }
  if (action.starts_with("view/")) {
    return scope_api(action, body);
  }
  if (action.starts_with("agenda/")) {
    return agenda_api(action, body);
  }
  if (action.starts_with("library/")) {
    return library_imports(action, body);
  }
  // Two exact texts, not a prefix, so that "song/edit", "song/select" and the like still reach the
  // table.
  if (action == "song/delete" || action == "song/delete_preview") {
    return song_management(action, body);
  }

  struct Route {
    std::string_view action;
    Handler handler;
  };
  // Looked at after the families above, so an entry under one of their prefixes would never be
  // reached.
  static constexpr std::array kRoutes = {
      Route{"set/plan", &Controller::set_plan},
      Route{"set/duration", &Controller::set_duration},
      Route{"set/save", &Controller::set_save},
      Route{"set/select", &Controller::set_select},
      Route{"set/delete", &Controller::set_delete},
      Route{"song/edit", &Controller::song_edit},
      Route{"song/presets", &Controller::song_presets},
      Route{"song/select", &Controller::song_select},
      Route{"song/step", &Controller::song_step},
      Route{"link/set", &Controller::link_set},
      Route{"preset/save", &Controller::preset_save},
      Route{"midi/settings", &Controller::midi_settings},
      Route{"midi/preview", &Controller::midi_preview},
      Route{"midi/simulate", &Controller::midi_simulate},
      Route{"midi/trigger_preview", &Controller::midi_trigger_preview},
      Route{"midi/navigate_preview", &Controller::midi_navigate_preview},
      Route{"sync/export", &Controller::sync_export},
      Route{"sync/export_text", &Controller::sync_export_text},
      Route{"sync/import", &Controller::sync_import},
      Route{"sync/import_text", &Controller::sync_import_text},
  };
  // Kept out of the table because state() takes no body and so does not fit Handler.
  if (action == "state") {
    return state();
  }
  if (action == "sync/versions") {
    return conflict_versions(body);
  }
  if (action == "sync/resolve") {
    return resolve_conflict(body);
  }
  for (const Route& route : kRoutes) {
    if (route.action == action) {
      // The parentheses are needed: a call binds tighter than `->*`.
      return (this->*route.handler)(body);
    }
  }
  return Error(kUnknownAction);
}

}  // namespace morvel_show_core
