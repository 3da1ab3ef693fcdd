/*
 * Derives short display texts and colour names for a song from JSON texts held in its source
 * fields. The song_display functions take an explicit choice from the presentation document, and
 * two of them fall back on tuning_mode, which can read a second document. The guitar_import
 * functions turn the guitar document into one line of text or into an object keyed by player name,
 * admitting a player only after valid_player accepts the record. Each function that takes a song
 * parses its documents afresh, and bad data yields an empty result instead of an error.
 */
#include "core/src/song_display.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/text.h"

namespace morvel_show_core {
namespace {

namespace bj = boost::json;
namespace text = morvel_base::text;

constexpr std::string_view kSeparator = " \u00b7 ";
constexpr std::size_t kMaxDocument = 1 << 20;

// The source field `key` as JSON; null when missing or not JSON.
bj::value document(const Song& song, std::string_view key) {
  const auto found = song.source_fields.find(key);
  if (found == song.source_fields.end()) {
    return nullptr;
  }
  Result<bj::value> parsed = morvel_base::json::parse(found->second, kMaxDocument);
  return parsed.has_value() ? std::move(parsed).value() : bj::value(nullptr);
}

// A value that is no object gives a null pointer just as an absent key does, so lookups on the
// null from document() need no check. The pointer leads into `value`, which must outlive it;
// callers keep the document in a local.
const bj::value* member(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// The text under `key`, or nothing (null pointer) when absent or not a text.
const bj::string* text_member(const bj::value& value, std::string_view key) {
  const bj::value* found = member(value, key);
  return found != nullptr ? found->if_string() : nullptr;
}

// The first `count` characters of `value`.
std::string cut(std::string_view value, std::size_t count) {
  std::size_t pos = 0;
  // Steps by whole characters, so a multi-byte character is not split; a shorter text comes back
  // whole.
  for (std::size_t n = 0; n < count && pos < value.size(); ++n) {
    (void)text::next_scalar(value, pos);
  }
  return std::string(value.substr(0, pos));
}

// Callers drop empty parts first: an empty part between two others would leave two separators in a
// row.
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) {
      joined += kSeparator;
    }
    joined += part;
  }
  return joined;
}

bool is_blank(std::string_view value) { return text::trim(value).empty(); }

std::string tuning_mode(const Song& song) {
  const bj::value presentation = document(song, "morvel.presentation.v1");
  // A "tuning" key that is present decides alone: even null or a number gives "" and keeps the
  // colour codes below from being consulted. A text is returned unchecked, so callers must cope
  // with unknown modes.
  if (const bj::value* tuning = member(presentation, "tuning")) {
    return tuning->is_string() ? std::string(tuning->get_string()) : std::string();
  }
  const bj::value fields = document(song, "ui_fields");
  const bj::value* colour = member(fields, "Kleur");
  const bj::array* codes = colour != nullptr ? colour->if_array() : nullptr;
  if (codes == nullptr || codes->empty() || !codes->front().is_string()) {
    return "";
  }
  // Only the first code counts, in any letter case: ["Paars", "Oranje"] gives "dropc".
  const std::string code = text::to_lower(codes->front().get_string());
  if (code == "donkerblauw" || code == "blauw") {
    return "original";
  }
  if (code == "oranje") {
    return "half";
  }
  if (code == "paars") {
    return "dropc";
  }
  return "";
}

// Checks one text of a player record: at most 1600 bytes, controls only from `allowed`.
bool valid_text(const bj::value* value, std::u32string_view allowed) {
  // A missing key arrives here as a null pointer and fails, which makes the key required; an empty
  // text passes.
  const bj::string* found = value != nullptr ? value->if_string() : nullptr;
  return found != nullptr && found->size() <= 1600 &&
         !text::has_control_except(std::string_view(*found), allowed);
}

// Joins the non-empty texts under `keys` in the order given, so instrument "A", base "E" and
// target "D" become "A · Basis: E · Naar: D". The pedal is returned apart from the label, where
// the 240-character cut cannot remove it.
bj::object summary(const bj::value& object, std::span<const std::string_view> keys) {
  std::vector<std::string> parts;
  for (const std::string_view key : keys) {
    const bj::string* found = text_member(object, key);
    if (found == nullptr || found->empty()) {
      continue;
    }
    if (key == "base_tuning") {
      parts.push_back("Basis: " + std::string(*found));
    } else if (key == "target_tuning") {
      parts.push_back("Naar: " + std::string(*found));
    } else {
      parts.emplace_back(*found);
    }
  }
  const bj::string* pedal = text_member(object, "pedal");
  return bj::object{{"label", cut(join(parts), 240)},
                    {"pedal", pedal != nullptr ? cut(*pedal, 100) : std::string()}};
}

void add_player(bj::object& players, std::string_view name, const bj::value& record) {
  if (is_blank(name) || text::scalar_count(name) > 80 || text::has_control(name) ||
      !guitar_import::valid_player(record)) {
    return;
  }
  constexpr std::array<std::string_view, 3> kSwitch = {"instrument", "tuning", "notes"};
  constexpr std::array<std::string_view, 4> kDrop = {"instrument", "base_tuning", "target_tuning",
                                                     "notes"};
  bj::object entry;
  entry["switch"] = summary(record, kSwitch);
  const bj::value* drop = member(record, "drop");
  // Stricter than valid_player, which accepts blank texts: one blank among these four makes the
  // whole variant unusable. Once false, `usable` stays false, and it also guards the dereference
  // of a null `drop`.
  bool usable = drop != nullptr;
  for (const std::string_view key : {"instrument", "base_tuning", "target_tuning", "pedal"}) {
    const bj::string* found = usable ? text_member(*drop, key) : nullptr;
    usable = found != nullptr && !is_blank(*found);
  }
  // The "drop" entry is present either way, with empty texts when there is no usable variant.
  entry["drop"] = usable ? summary(*drop, kDrop) : bj::object{{"label", ""}, {"pedal", ""}};
  players[name] = std::move(entry);
}

}  // namespace

namespace song_display {

std::string color(const Song& song) {
  const bj::value presentation = document(song, "morvel.presentation.v1");
  if (const bj::string* chosen = text_member(presentation, "titleColor")) {
    if (*chosen == "blue" || *chosen == "pink" || *chosen == "orange" || *chosen == "purple") {
      return std::string(*chosen);
    }
    // "none" suppresses the colour derived from the tuning, whereas an absent or unknown choice
    // falls through to it.
    if (*chosen == "none") {
      return "";
    }
  }
  const std::string mode = tuning_mode(song);
  if (mode == "half") {
    return "orange";
  }
  if (mode == "dropc") {
    return "pink";
  }
  if (mode == "original") {
    return "blue";
  }
  return "";
}

// Answers only names from the fixed list below and, unlike color(), has no fallback on the tuning.
std::string guitar_color(const Song& song) {
  const bj::value presentation = document(song, "morvel.presentation.v1");
  const bj::string* chosen = text_member(presentation, "guitarTitleColor");
  if (chosen == nullptr) {
    return "";
  }
  for (const std::string_view name :
       {"red", "blue", "pink", "green", "orange", "purple", "yellow"}) {
    if (*chosen == name) {
      return std::string(name);
    }
  }
  return "";
}

std::string bass_setup(const Song& song) {
  const std::string mode = tuning_mode(song);
  std::string label;
  if (mode == "half") {
    label = "\u00bd toon lager";
  } else if (mode == "dropc") {
    label = "Drop C";
  } else if (mode == "original") {
    label = "Originele stemming";
  } else if (mode == "custom") {
    const bj::value presentation = document(song, "morvel.presentation.v1");
    const bj::string* custom = text_member(presentation, "tuningLabel");
    label = custom != nullptr ? std::string(*custom) : std::string();
  }
  std::vector<std::string> parts;
  // Each part is cut to 48 characters before trimming, so leading spaces count towards the limit.
  // Key "Am" with mode "half" gives "Am · ½ toon lager"; an unknown mode leaves just the key.
  for (const std::string& part : {song.key, label}) {
    const std::string kept(text::trim(cut(part, 48)));
    if (!kept.empty()) {
      parts.push_back(kept);
    }
  }
  return join(parts);
}

}  // namespace song_display

namespace guitar_import {

std::string label(const Song& song) {
  const bj::value guitar = document(song, "morvel.guitar.v1");
  const bj::value* intro = member(guitar, "intro");
  // Only a true boolean counts; it wins over any player data in the same document.
  if (intro != nullptr && intro->is_bool() && intro->get_bool()) {
    return "Intro-opname \u00b7 geen live gitaarpartij";
  }
  const bj::string* name = text_member(guitar, "member");
  if (name == nullptr || is_blank(*name)) {
    return "";
  }
  std::vector<std::string> parts = {std::string(*name)};
  for (const std::string_view key : {"instrument", "tuning", "pedal", "notes"}) {
    const bj::string* found = text_member(guitar, key);
    if (found == nullptr || found->empty()) {
      continue;
    }
    parts.push_back(key == "pedal" ? "Drop-pedaal: " + std::string(*found) : std::string(*found));
  }
  return cut(join(parts), 240);
}

bj::object players(const Song& song) {
  const bj::value guitar = document(song, "morvel.guitar.v1");
  bj::object result;
  const bj::value* intro = member(guitar, "intro");
  if (intro != nullptr && intro->is_bool() && intro->get_bool()) {
    return result;
  }
  const bj::value* listed = member(guitar, "players");
  if (listed != nullptr && listed->is_object()) {
    const bj::object& entries = listed->get_object();
    // With more than two entries none is shown, rather than an arbitrary two.
    if (entries.size() <= 2) {
      std::vector<std::string> names;
      for (const auto& entry : entries) {
        names.emplace_back(entry.key());
      }
      // A JSON object keeps its insertion order, so sorting makes the result independent of how
      // the entries were stored.
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        add_player(result, name, entries.at(name));
      }
    }
    // An object under "players" settles the answer even when nothing in it was usable; the single
    // "member" form is read only without one.
    return result;
  }
  if (const bj::string* name = text_member(guitar, "member")) {
    bj::object record;
    for (const std::string_view key : {"instrument", "tuning", "pedal", "notes"}) {
      const bj::value* found = member(guitar, key);
      // An absent key becomes null, which valid_player refuses, so a member lacking "notes", for
      // example, is left out altogether.
      record[key] = found != nullptr ? *found : bj::value(nullptr);
    }
    add_player(result, *name, record);
  }
  return result;
}

// Requires the four texts, allows "drop" as the only extra key and refuses anything else. Line
// breaks are the only control characters accepted, and inside "drop" only in its notes.
bool valid_player(const bj::value& value) {
  const bj::object* record = value.if_object();
  if (record == nullptr) {
    return false;
  }
  for (const auto& entry : *record) {
    const std::string_view key = entry.key();
    if (key != "instrument" && key != "tuning" && key != "pedal" && key != "notes" &&
        key != "drop") {
      return false;
    }
  }
  for (const std::string_view key : {"instrument", "tuning", "pedal", "notes"}) {
    if (!valid_text(record->if_contains(key), U"\n")) {
      return false;
    }
  }
  const bj::value* drop = record->if_contains("drop");
  if (drop == nullptr) {
    return true;
  }
  const bj::object* variant = drop->if_object();
  // Exactly five keys, together with the five required lookups below, leaves no room for an
  // unknown key. A "drop" that is null fails here, while an absent one has already passed.
  if (variant == nullptr || variant->size() != 5) {
    return false;
  }
  for (const std::string_view key : {"instrument", "base_tuning", "target_tuning", "pedal"}) {
    if (!valid_text(variant->if_contains(key), U"")) {
      return false;
    }
  }
  return valid_text(variant->if_contains("notes"), U"\n");
}

}  // namespace guitar_import
}  // namespace morvel_show_core
