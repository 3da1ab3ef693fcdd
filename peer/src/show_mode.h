// What the show mode allows: the check that a paired browser still holds the lead it took
// through this device. The mode change and the browser show control are the Service's
// (actions.cpp, show_mode.cpp). Owns nothing.
#pragma once

#include <optional>
#include <string_view>

#include "core/src/leadership.h"
#include "peer/src/service.h"

namespace morvel_peer::show_mode {

// The refusal of a browser that acts on a lead it no longer holds.
inline constexpr std::string_view kLeadTaken =
    "Een ander heeft de leiding overgenomen. Volg de huidige leider of kies bewust Mij volgen. "
    "Niets opnieuw verstuurd.";

// Passes while the settings are sound, this device leads (enabled and publish) under a
// stored record that names it as leader and `browser` as the choice, and `expected` equals
// that record; otherwise kLeadTaken. The caller holds `state`.
Result<void> check_web_owner(
    const State& state, std::string_view own_id, std::string_view browser,
    const std::optional<morvel_show_core::leadership::Leadership>& expected);

}  // namespace morvel_peer::show_mode
