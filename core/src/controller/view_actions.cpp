// The view actions: reading and writing a song's variant in one view, choosing the device's
// view, creating, renaming and deleting personal profiles and project views, and carrying the
// device's personal data to another device as a personal package. Personal items live only in
// the device's view store; project items in the library store, which travels with the band.
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/src/uuid.h"
#include "core/src/body.h"
#include "core/src/controller.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
using morvel_base::Error;

// Turns a named view action and its JSON body into an answer or an error. scope_api picks the
// handler by name; a handler that takes a body decodes it into a request record, checks it against
// the controller's data and stops at the first failing check. The handlers in ViewActions then
// pass an edit to controller.change and answer with controller.state(), while reading a layer and
// exporting leave the data alone. Reading and saving a layer share layer_target, so both settle on
// the same owner, key and heads.
constexpr std::string_view kUnknownViewAction = "Onbekende weergaveactie";
constexpr std::string_view kBadLayerRequest = "Variantkeuze ongeldig";
constexpr std::string_view kBadSettingsRequest = "Weergavekeuze ongeldig";
constexpr std::string_view kBadDefinitionRequest = "Profiel-/projectkeuze ongeldig";
constexpr std::string_view kBadPackageRequest = "Persoonlijk pakket ongeldig";
constexpr std::string_view kChooseKind = "Kies een persoonlijke of projectweergave";
constexpr std::string_view kNoProject = "Kies eerst een projectweergave";
constexpr std::string_view kNoProfile = "Kies eerst een persoonlijk profiel";
constexpr std::string_view kNoSong = "Nummer ontbreekt of heeft een conflict";
constexpr std::string_view kLayerInConflict =
    "Los eerst de verschillende versies van deze variant op.";
constexpr std::string_view kNoFields = "Variantvelden ontbreken";
constexpr std::string_view kNoHeads = "Variantversies ontbreken";
constexpr std::string_view kBadDefinitionId = "Profiel-/projectidentiteit ongeldig";
constexpr std::string_view kNoName = "Naam ontbreekt";
constexpr std::string_view kDefinitionMissing = "Profiel/project ontbreekt of heeft een conflict";
constexpr std::string_view kWrongPackage = "Gebruik een persoonlijk profielpakket";

// Reads a request record, answering the action's own sentence for any reading failure.
template <typename Request, typename Json>
Result<Request> read_request(Json&& body, std::string_view sentence) {
  Result<Request> request = Request::from_json(std::forward<Json>(body));
  if (!request.has_value()) {
    return Error(sentence);
  }
  return std::move(request).value();
}

// The store that holds personal items or project items of `data`.
sync::Store& store_of(Data& data, bool project) { return project ? data.store : data.scopes.store; }

// Everything "view/layer" and "view/layer/save" establish before they differ.
struct LayerTarget {
  // Decides both the store and the key prefix; false stands for a personal layer.
  bool project = false;
  std::string owner_id;
  std::string owner_name;
  // What this layer is laid on, without the layer itself.
  Song inherited;
  std::string layer_id;
  std::string key;
  // Holds at most one entry once layer_target has succeeded, since two or more are refused there.
  std::set<std::string> heads;
  std::optional<scopes::Layer> stored;
};

// Resolves a layer request in a fixed order: context, owner, song, key, heads, stored layer. The
// owner comes from the device's current choice and not from the request, which is why the context
// has to match before anything is looked up.
Result<LayerTarget> layer_target(const Controller& controller,
                                 const scopes::LayerRequest& request) {
  TRY(controller.context_matches(request.context));
  // first is the chosen personal profile, second the chosen project; either may be empty, and only
  // the one that the request's kind needs is demanded.
  const Controller::ChosenDefinitions chosen = TRY(controller.selected_definitions());
  LayerTarget target;
  if (request.kind == scopes::kProject) {
    if (!chosen.second.has_value()) {
      return Error(kNoProject);
    }
    target.project = true;
    target.owner_id = chosen.second->id;
    target.owner_name = chosen.second->name;
  } else if (request.kind == scopes::kPersonal) {
    if (!chosen.first.has_value()) {
      return Error(kNoProfile);
    }
    target.owner_id = chosen.first->id;
    target.owner_name = chosen.first->name;
  } else {
    return Error(kChooseKind);
  }
  std::optional<Song> song;
  for (Song& listed : controller.songs()) {
    if (listed.id == request.song_id) {
      song = std::move(listed);
      break;
    }
  }
  if (!song.has_value()) {
    return Error(kNoSong);
  }
  // A personal layer lies on top of the project's variant, so its base is the song with that
  // variant applied; passing false keeps the personal variant itself out of the base. A project
  // layer lies directly on the listed song.
  target.inherited = target.project ? *song : TRY(controller.scoped_song(*song, false));
  target.layer_id = scopes::layer_id(request.kind, target.owner_id, song->id);
  target.key =
      std::string(target.project ? scopes::kProjectLayerPrefix : scopes::kPersonalLayerPrefix) +
      target.layer_id;
  // Must agree with store_of, through which save_layer writes under this same key.
  const sync::Store& store =
      target.project ? controller.data().store : controller.data().scopes.store;
  target.heads = store.heads(target.key);
  // With two or more heads there is no single version to show or replace, so both reading and
  // saving stop here; zero or one head passes.
  if (target.heads.size() >= 2) {
    return Error(kLayerInConflict);
  }
  target.stored = TRY(scopes::layer(store, request.kind, target.owner_id, song->id));
  return target;
}

// Answers the layer's own fields apart from the song beneath it, together with the heads that
// save_layer demands in its request.
Result<bj::value> read_layer(const Controller& controller, const bj::value& body) {
  const scopes::LayerRequest request =
      TRY(read_request<scopes::LayerRequest>(body, kBadLayerRequest));
  const LayerTarget target = TRY(layer_target(controller, request));
  bj::object fields;
  // Without a stored layer the answer still carries "fields", as an empty object.
  if (target.stored.has_value()) {
    for (const auto& [name, value] : target.stored->fields) {
      fields.emplace(name, value);
    }
  }
  bj::object answer;
  answer.emplace("id", target.layer_id);
  answer.emplace("context", request.context.to_json());
  answer.emplace("kind", request.kind);
  answer.emplace("song_id", request.song_id);
  answer.emplace("name", target.owner_name);
  answer.emplace("heads", body::heads_json(target.heads));
  answer.emplace("fields", std::move(fields));
  answer.emplace("inherited", target.inherited.to_json());
  return answer;
}

// Save writes a definition under its key; Delete writes no value there and may also clear the
// device's choice.
enum class DefinitionAction { Save, Delete };

}  // namespace

// The view actions that change the library, nested in Controller for its change().
struct Controller::ViewActions {
  static Result<bj::value> save_layer(Controller& controller, const bj::value& body);
  static Result<bj::value> save_settings(Controller& controller, const bj::value& body);
  static Result<bj::value> change_definition(Controller& controller, const bj::value& body,
                                             DefinitionAction action);
  static Result<bj::value> import_personal(Controller& controller, const bj::value& body);
};

// Saves the request's fields as the complete variant: it is built from them alone, so a stored
// field that the request leaves out is not carried over.
Result<bj::value> Controller::ViewActions::save_layer(Controller& controller,
                                                      const bj::value& body) {
  const scopes::LayerRequest request =
      TRY(read_request<scopes::LayerRequest>(body, kBadLayerRequest));
  const LayerTarget target = TRY(layer_target(controller, request));
  // Absent fields are an error, but an empty record is allowed and has its own meaning below.
  if (!request.fields.has_value()) {
    return Error(kNoFields);
  }
  scopes::Layer variant;
  variant.id = target.layer_id;
  variant.song_id = request.song_id;
  variant.owner_id = target.owner_id;
  for (const auto& [name, value] : *request.fields) {
    variant.fields.emplace(std::string(name), value);
  }
  TRY(variant.validate(request.kind));
  // Only proves that the variant yields a valid song over what it is laid on.
  TRY(variant.apply(target.inherited));
  if (!request.heads.has_value()) {
    return Error(kNoHeads);
  }
  // Stays empty when the request has no fields, so the edit records an absence instead of an empty
  // variant. With one field given, value holds the whole variant record.
  std::optional<bj::value> value;
  if (!request.fields->empty()) {
    value = variant.to_json();
  }
  // Works on the Data that change hands in, and passes the caller's heads, not target.heads, so
  // the edit is tied to the versions the caller named.
  const auto edit = [&](Data& data) -> Result<void> {
    TRY(store_of(data, target.project).edit(target.key, data.actor, value, *request.heads));
    return {};
  };
  TRY(controller.change(edit));
  return controller.state();
}

// The request carries two contexts: expected must equal the active one, and context is the one to
// put in its place.
Result<bj::value> Controller::ViewActions::save_settings(Controller& controller,
                                                         const bj::value& body) {
  const scopes::SettingsRequest request =
      TRY(read_request<scopes::SettingsRequest>(body, kBadSettingsRequest));
  TRY(controller.context_matches(request.expected));
  TRY(request.context.validate());
  // Both lookups run only for their errors; the definitions found are dropped. Profiles are looked
  // up in the view store and projects in the library store.
  TRY(scopes::definition(controller.data().scopes.store, scopes::kUserKeyWord,
                         request.context.user));
  TRY(scopes::definition(controller.data().store, scopes::kProjectKeyWord,
                         request.context.project));
  const auto edit = [&](Data& data) -> Result<void> {
    // Replaces the profile and project choice together, so a request that means to change one must
    // repeat the other.
    data.scopes.context = request.context;
    return {};
  };
  TRY(controller.change(edit));
  return controller.state();
}

// Saves or deletes one profile or project under a key made of the kind's prefix and the id. Both
// actions go through the same store edit and differ in the value passed and in the checks around
// it.
Result<bj::value> Controller::ViewActions::change_definition(Controller& controller,
                                                             const bj::value& body,
                                                             DefinitionAction action) {
  const scopes::DefinitionRequest request =
      TRY(read_request<scopes::DefinitionRequest>(body, kBadDefinitionRequest));
  TRY(controller.context_matches(request.context));
  bool project = false;
  if (request.kind == scopes::kProject) {
    project = true;
  } else if (request.kind != scopes::kPersonal) {
    return Error(kChooseKind);
  }
  // The id becomes part of the store key, so it is checked before the key is built.
  if (!morvel_base::uuid::is_uuid(request.id)) {
    return Error(kBadDefinitionId);
  }
  const std::string key =
      std::string(project ? scopes::kProjectPrefix : scopes::kUserPrefix) + request.id;
  // Remains empty for Delete, which also ignores any name in the request.
  std::optional<bj::value> value;
  if (action == DefinitionAction::Save) {
    if (!request.name.has_value()) {
      return Error(kNoName);
    }
    const scopes::Definition definition{request.id, *request.name};
    TRY(definition.validate());
    value = definition.to_json();
  }
  const auto edit = [&](Data& data) -> Result<void> {
    sync::Store& store = store_of(data, project);
    // Delete needs exactly one head that holds a value: no heads, two heads or a single head
    // without a value are all refused. Save skips this check, so it can create a definition that
    // has no heads yet.
    if (action == DefinitionAction::Delete) {
      const std::vector<const sync::Revision*> heads = store.values(key);
      if (heads.size() != 1 || !heads.front()->value.has_value()) {
        return Error(kDefinitionMissing);
      }
    }
    TRY(store.edit(key, data.actor, value, request.heads));
    // Runs only after the edit has succeeded. If the deleted id is the active choice, that choice
    // is cleared, or the context would go on naming a deleted definition; the choice of the other
    // kind is left as it is.
    if (action == DefinitionAction::Delete) {
      std::optional<std::string>& chosen =
          project ? data.scopes.context.project : data.scopes.context.user;
      if (chosen == request.id) {
        chosen.reset();
      }
    }
    return {};
  };
  TRY(controller.change(edit));
  return controller.state();
}

namespace {

// Packs the view store alone; the active context is not part of the package.
bj::value export_personal(const Controller& controller) {
  const scopes::PersonalPackage package{std::string(scopes::kPersonalPackageFormat),
                                        controller.data().scopes.store};
  return package.to_json();
}

}  // namespace

// Joins a received package into the view store. The result is prepared and validated on a copy, so
// a failure in any of those steps leaves the controller's data unchanged.
Result<bj::value> Controller::ViewActions::import_personal(Controller& controller,
                                                           const bj::value& body) {
  // The body is const, so a copy is handed over as an rvalue for the reader to consume.
  scopes::PackageRequest request =
      TRY(read_request<scopes::PackageRequest>(bj::value(body), kBadPackageRequest));
  if (request.format != scopes::kPersonalPackageFormat) {
    return Error(kWrongPackage);
  }
  // Only personal records may come in: the package is checked as a view store of its own.
  scopes::Local incoming{scopes::Context{}, std::move(request.store)};
  TRY(incoming.validate());
  sync::Store merged = controller.data().scopes.store;
  TRY(merged.merge(incoming.store));
  TRY(merged.join_latest());
  // Checks the joined store together with the device's own context. merged is passed without a
  // move because the edit below still needs it.
  const scopes::Local checked{controller.data().scopes.context, merged};
  TRY(checked.validate());
  // Moves merged away, so this edit holds the right store for one run only.
  const auto edit = [&](Data& data) -> Result<void> {
    data.scopes.store = std::move(merged);
    return {};
  };
  TRY(controller.change(edit));
  return controller.state();
}

// Names are matched exactly, and a name without a match is answered with an error. The export
// ignores the body.
Result<bj::value> Controller::scope_api(std::string_view action, const bj::value& body) {
  if (action == "view/layer") {
    return read_layer(*this, body);
  }
  if (action == "view/layer/save") {
    return ViewActions::save_layer(*this, body);
  }
  if (action == "view/settings") {
    return ViewActions::save_settings(*this, body);
  }
  if (action == "view/personal/export") {
    return export_personal(*this);
  }
  if (action == "view/personal/import") {
    return ViewActions::import_personal(*this, body);
  }
  if (action == "view/definition/save") {
    return ViewActions::change_definition(*this, body, DefinitionAction::Save);
  }
  if (action == "view/definition/delete") {
    return ViewActions::change_definition(*this, body, DefinitionAction::Delete);
  }
  return Error(kUnknownViewAction);
}

}  // namespace morvel_show_core
