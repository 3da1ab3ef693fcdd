/*
 * Pulls calendars out of iCalendar text one at a time. Each call of Reader::next takes unfolded
 * lines from next_line, has read_property cut them up, and follows BEGIN and END on a stack of
 * open components until the calendar closes. The stack's depth decides where a property goes: to
 * the calendar, to its latest event, or nowhere. The position in the text carries over between
 * calls, so the next call starts after the last END; a failure or the end of the text sets
 * `stopped_`, and later calls then yield nothing.
 */
#include "core/src/icalendar.h"

#include <algorithm>
#include <utility>

namespace morvel_show_core::icalendar {
namespace {

using morvel_base::Error;

constexpr std::string_view kBadLine = "Ongeldige agendaregel";
constexpr std::string_view kBadNesting = "Agendaonderdelen sluiten niet op elkaar aan";
constexpr std::string_view kTooLarge = "Het agendabestand is te groot";

constexpr std::string_view kCalendar = "VCALENDAR";
constexpr std::string_view kEvent = "VEVENT";

// Explicit ASCII ranges, so the result does not hang on the locale and bytes of other alphabets
// end a name.
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  return upper;
}

// The length of the name at the start of `text`.
std::size_t name_length(std::string_view text) {
  const auto end = std::find_if_not(text.begin(), text.end(), is_name_char);
  return static_cast<std::size_t>(end - text.begin());
}

// The component named by a BEGIN or END line, in upper case; nothing when it names none.
std::optional<std::string> component_name(const Property& property) {
  // The whole value must be a name: "VEVENT " with a trailing space names no component. Parameters
  // on the line are ignored.
  if (!property.value.has_value() || name_length(*property.value) != property.value->size()) {
    return std::nullopt;
  }
  return ascii_upper(*property.value);
}

// The parameter values from `pos` on, up to the ";" or ":" after them; moves `pos` there.
Result<std::vector<std::string>> read_values(std::string_view line, std::size_t& pos) {
  std::vector<std::string> values;
  while (true) {
    // A quoted value may hold ",", ";" and ":" without ending, which is why it is cut at its
    // closing quote and not at the next separator.
    if (pos < line.size() && line[pos] == '"') {
      const std::size_t close = line.find('"', pos + 1);
      if (close == std::string_view::npos) {
        return Error(kBadLine);
      }
      values.emplace_back(line.substr(pos, close + 1 - pos));  // Quotes kept.
      pos = close + 1;
    } else {
      // An empty value is kept as an empty text: "a,,b" gives three values. A double quote that
      // turns up inside an unquoted value refuses the line.
      const std::size_t end = std::min(line.find_first_of(",;:\"", pos), line.size());
      if (end < line.size() && line[end] == '"') {
        return Error(kBadLine);
      }
      values.emplace_back(line.substr(pos, end - pos));
      pos = end;
    }
    // Whatever follows a value other than a comma is left for read_property to judge, so text
    // directly after a closing quote fails there.
    if (pos >= line.size() || line[pos] != ',') {
      return values;
    }
    ++pos;
  }
}

}  // namespace

// For "DTSTART;TZID=X:Y" the name ends at 7, the parameter name runs from 8 to the "=" at 12,
// read_values starts at 13 and stops at the ":" at 14, and the value is "Y". Later colons belong
// to the value.
Result<Property> read_property(std::string_view line) {
  Property property;
  std::size_t pos = name_length(line);
  if (pos == 0) {
    return Error(kBadLine);
  }
  property.name = ascii_upper(line.substr(0, pos));
  while (pos < line.size() && line[pos] == ';') {
    ++pos;
    const std::size_t length = name_length(line.substr(pos));
    if (length == 0 || pos + length >= line.size() || line[pos + length] != '=') {
      return Error(kBadLine);
    }
    Parameter parameter;
    parameter.name = ascii_upper(line.substr(pos, length));
    pos += length + 1;
    parameter.values = TRY(read_values(line, pos));
    property.parameters.push_back(std::move(parameter));
  }
  if (pos >= line.size() || line[pos] != ':') {
    return Error(kBadLine);
  }
  if (pos + 1 < line.size()) {
    property.value = std::string(line.substr(pos + 1));
  }
  return property;
}

std::optional<std::string> Reader::next_line() {
  // One physical line from `pos_` on, without its CRLF or LF; moves `pos_` past it.
  const auto physical = [this]() {
    const std::size_t end = std::min(text_.find('\n', pos_), text_.size());
    std::string_view line = text_.substr(pos_, end - pos_);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // The last line may lack its line feed; the bound keeps `pos_` within the text then.
    pos_ = std::min(end + 1, text_.size());
    return line;
  };
  if (pos_ >= text_.size()) {
    return std::nullopt;
  }
  std::string line(physical());
  // A continuation has at least its leading space or tab, so substr(1) is always in range. The
  // joining works on bytes, so a character whose UTF-8 bytes were split by a fold becomes whole
  // again.
  while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
    line += physical().substr(1);
  }
  return line;
}

std::optional<Result<Calendar>> Reader::next() {
  if (stopped_) {
    return std::nullopt;
  }
  const auto fail = [this](std::string_view sentence) {
    stopped_ = true;
    return std::optional<Result<Calendar>>(Error(sentence));
  };
  if (text_.size() > kMaxText) {
    return fail(kTooLarge);
  }
  Calendar calendar;
  std::vector<std::string> open;  // The open components, the calendar first.
  std::size_t stored = 0;
  while (std::optional<std::string> line = next_line()) {
    if (line->empty()) {
      continue;
    }
    // Lines inside skipped components are parsed as well, so a malformed line in a VTIMEZONE still
    // fails the text.
    Result<Property> read = read_property(*line);
    if (!read.has_value()) {
      return fail(read.error());
    }
    Property& property = *read;
    if (property.name == "BEGIN") {
      const std::optional<std::string> name = component_name(property);
      // One test for two rules: with nothing open only VCALENDAR may begin, and with something
      // open VCALENDAR may not.
      if (!name.has_value() || (open.empty() != (*name == kCalendar))) {
        return fail(kBadNesting);
      }
      // Checked before the push: the 32nd level is accepted and the 33rd refused.
      if (open.size() >= kMaxDepth) {
        return fail(kBadNesting);
      }
      open.push_back(*name);
      // Only an event directly under the calendar counts. Its entry is made here, so
      // calendar.events.back() exists by the time its properties arrive.
      if (open.size() == 2 && *name == kEvent) {
        calendar.events.emplace_back();
      }
      continue;
    }
    if (property.name == "END") {
      const std::optional<std::string> name = component_name(property);
      // A missing name compares unequal to every open one, so an END without a component name
      // fails here too.
      if (open.empty() || name != open.back()) {
        return fail(kBadNesting);
      }
      open.pop_back();
      if (open.empty()) {
        return std::optional<Result<Calendar>>(std::move(calendar));
      }
      continue;
    }
    if (open.empty()) {
      return fail(kBadNesting);
    }
    if (open.size() > 2 || (open.size() == 2 && open[1] != kEvent)) {
      continue;  // Inside a skipped component.
    }
    // Counts only properties that are kept, BEGIN, END and skipped ones left out; the count starts
    // again with each calendar.
    if (++stored > kMaxProperties) {
      return fail(kTooLarge);
    }
    std::vector<Property>& target =
        open.size() == 1 ? calendar.properties : calendar.events.back().properties;
    target.push_back(std::move(property));
  }
  if (!open.empty()) {
    return fail(kBadNesting);
  }
  stopped_ = true;
  return std::nullopt;
}

}  // namespace morvel_show_core::icalendar
