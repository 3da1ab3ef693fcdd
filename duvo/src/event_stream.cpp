/*
 * Turns streamed bytes into named events with JSON data. take cuts the bytes into lines, keeping
 * an unfinished one in line_, and take_line gathers name_ and data_ until a blank line calls the
 * callback. A false from the callback, or a line that is not UTF-8, goes back through take to the
 * caller. finish reads what is left in line_ when the stream ends.
 */
#include "duvo/src/event_stream.h"

#include <string>
#include <utility>

#include <boost/json.hpp>

#include "base/src/text.h"

namespace morvel_duvo {
namespace {

namespace bj = boost::json;

// Trims the white space of an event name's line.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// The first `count` characters of the valid UTF-8 `text`.
std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    morvel_base::text::next_scalar(text, at);
  }
  return text.substr(0, at);
}

// The length of `text` without a character its end cuts short: a cap that falls inside a
// character cuts before it instead.
std::size_t whole_characters(std::string_view text) {
  std::size_t start = text.size();
  // Four steps back suffice, as a UTF-8 character has at most four bytes. "ab\xC3" gives 2: the
  // lead byte at 2 wants two bytes and only one is there.
  for (std::size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    const auto byte = static_cast<unsigned char>(text[start]);
    if ((byte & 0xC0) != 0x80) {  // The last character's first byte.
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      return text.size() - start < length ? start : text.size();
    }
  }
  return text.size();
}

}  // namespace

EventStream::EventStream(const EventCallback& on_event, std::size_t max_stream,
                         std::size_t max_line)
    : on_event_(on_event), max_stream_(max_stream), max_line_(max_line) {}

bool EventStream::take_line(std::string_view raw) {
  // Comes first because first_scalars needs valid UTF-8.
  if (!morvel_base::text::is_utf8(raw)) {
    broken_ = true;
    return false;
  }
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  if (raw.empty()) {
    // Without data there is no event: the name is dropped and the callback is not called.
    if (data_.empty()) {
      name_.clear();
      return true;
    }
    boost::system::error_code error;
    bj::value value = bj::parse(data_, error);
    if (error) {
      value = nullptr;
    }
    // The callback may get a view into name_, so name_ is cleared only afterwards.
    const bool go_on =
        on_event_(name_.empty() ? std::string_view("message") : name_, std::move(value));
    name_.clear();
    data_.clear();
    return go_on;
  }
  if (raw.front() == ':') {
    return on_event_("ping", bj::object());
  }
  if (raw.size() >= 6 && raw.starts_with("event:")) {
    name_ = first_scalars(trimmed(raw.substr(6)), kMaxEventName);
  } else if (raw.size() >= 5 && raw.starts_with("data:")) {
    std::string_view rest = raw.substr(5);
    // Only one space belongs to the prefix; further ones are data.
    if (rest.starts_with(' ')) {
      rest.remove_prefix(1);
    }
    if (!data_.empty()) {
      data_ += '\n';
    }
    data_ += rest;
  }
  return true;
}

bool EventStream::take(std::string_view bytes) {
  // Subtracting can't wrap, since streamed_ never exceeds max_stream_.
  if (bytes.size() > max_stream_ - streamed_) {
    bytes = bytes.substr(0, max_stream_ - streamed_);
  }
  streamed_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t room = max_line_ - line_.size();
    const std::size_t feed = bytes.find('\n');
    const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
    std::string carried;  // A character the line's cap cut short begins the next line.
    // A full line without its feed is cut at once, not when the next byte comes, so line_ stays
    // below the cap between pieces and the cuts don't depend on how the pieces fall.
    if (end > room || (end == room && feed == std::string_view::npos)) {
      line_.append(bytes.substr(0, room));
      bytes.remove_prefix(room);
      const std::size_t whole = whole_characters(line_);
      carried = line_.substr(whole);
      line_.resize(whole);
    } else if (feed == std::string_view::npos) {
      line_.append(bytes);
      // Leaves the loop rather than returning, so the stream cap is still checked below.
      break;
    } else if (line_.empty()) {  // The usual case: a whole line inside one piece.
      if (!take_line(bytes.substr(0, end))) {
        return false;
      }
      bytes.remove_prefix(end);
      continue;
    } else {
      line_.append(bytes.substr(0, end));
      bytes.remove_prefix(end);
    }
    const bool go_on = take_line(line_);
    // Replaced only now, because take_line was reading a view of line_.
    line_ = std::move(carried);
    if (!go_on) {
      return false;
    }
  }
  if (streamed_ == max_stream_) {
    finish_line(true);
    return false;
  }
  return true;
}

void EventStream::finish() { finish_line(false); }

void EventStream::finish_line(bool at_cap) {
  if (line_.empty()) {
    return;
  }
  std::string last = std::move(line_);
  line_.clear();
  // Only the cap may excuse a character cut short; at a normal end it marks the stream broken.
  if (at_cap) {
    last.resize(whole_characters(last));
  }
  (void)take_line(last);
}

}  // namespace morvel_duvo
