// What the stage displays show of a song beside its title: song and guitar-title colours,
// the bass and guitar set-up lines and the per-member guitar set-ups, derived from the
// song's key and the documents imports keep in its source fields. Pure; never fails: a
// missing or damaged document contributes empty texts.
#pragma once

#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/src/records.h"

namespace morvel_show_core::song_display {

// "blue", "pink", "orange", "purple" or the empty text.
std::string color(const Song& song);
// One of the seven guitar title colours of the presentation document, or the empty text.
std::string guitar_color(const Song& song);
// The key and the tuning label, each cut to 48 characters and trimmed, joined with " · ".
std::string bass_setup(const Song& song);

}  // namespace morvel_show_core::song_display

namespace morvel_show_core::guitar_import {

// The single-player set-up line, at most 240 characters; the intro sentence for an intro.
std::string label(const Song& song);
// Member name → {"switch", "drop"} set-up summaries; at most two players, else empty.
boost::json::object players(const Song& song);
// Whether `value` is a well-formed player record.
bool valid_player(const boost::json::value& value);

}  // namespace morvel_show_core::guitar_import
