// The library as the device's view context shows it: the chosen personal profile and project
// view, and a song with their variants laid over it (the project's first, the personal one
// on top, so that a player's own values win).
#include <optional>
#include <string>
#include <utility>

#include "core/src/controller.h"

namespace morvel_show_core {
namespace {

using morvel_base::Error;

constexpr std::string_view kContextMoved =
    "De actieve weergave is intussen veranderd. Open de variant opnieuw.";

}  // namespace

Result<Controller::ChosenDefinitions> Controller::selected_definitions() const {
  const scopes::Context& context = data_.scopes.context;
  std::optional<scopes::Definition> user =
      TRY(scopes::definition(data_.scopes.store, scopes::kUserKeyWord, context.user));
  std::optional<scopes::Definition> project =
      TRY(scopes::definition(data_.store, scopes::kProjectKeyWord, context.project));
  return ChosenDefinitions(std::move(user), std::move(project));
}

Result<Song> Controller::scoped_song(const Song& song, bool include_personal) const {
  const ChosenDefinitions chosen = TRY(selected_definitions());
  return scoped_with(chosen, song, include_personal);
}

Result<Song> Controller::scoped_with(const ChosenDefinitions& chosen, const Song& song,
                                     bool include_personal) const {
  Song shown = song;
  if (chosen.second.has_value()) {
    const std::optional<scopes::Layer> variant =
        TRY(scopes::layer(data_.store, scopes::kProject, chosen.second->id, song.id));
    if (variant.has_value()) {
      shown = TRY(variant->apply(shown));
    }
  }
  if (include_personal && chosen.first.has_value()) {
    const std::optional<scopes::Layer> variant =
        TRY(scopes::layer(data_.scopes.store, scopes::kPersonal, chosen.first->id, song.id));
    if (variant.has_value()) {
      shown = TRY(variant->apply(shown));
    }
  }
  return shown;
}

Result<void> Controller::context_matches(const scopes::Context& expected) const {
  if (expected != data_.scopes.context) {
    return Error(kContextMoved);
  }
  return {};
}

}  // namespace morvel_show_core
