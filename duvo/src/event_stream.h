// The assistant's streamed answer read as it arrives, in pieces of any size: lines of at most
// the line cap (a longer one is cut before a character the cap would split, the rest going on
// as the next line), "event:" and "data:" lines gathered until a blank line hands the event
// on, the whole stream capped. Owns no thread or socket; one reader per answer.
//
//   EventStream stream(on_event);
//   for (const std::string_view piece : pieces) { if (!stream.take(piece)) break; }
//   stream.finish();
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace morvel_duvo {

// The reader's caps: the whole stream and one line.
inline constexpr std::size_t kMaxStream = 8'388'608;
inline constexpr std::size_t kMaxLine = 524'288;
// Event names are cut to this many characters.
inline constexpr std::size_t kMaxEventName = 32;

// Called once per event, in stream order, on the reader's thread: true to go on, false to
// stop. An event's data that is not JSON arrives as null; a comment line as "ping" with {}.
using EventCallback = std::function<bool(std::string_view name, boost::json::value data)>;

class EventStream {
 public:
  // `on_event` must outlive the reader. The caps are kMaxStream and kMaxLine unless a test
  // makes them smaller.
  explicit EventStream(const EventCallback& on_event, std::size_t max_stream = kMaxStream,
                       std::size_t max_line = kMaxLine);

  // The next bytes of the stream. False ends the reading: the callback said stop, the stream
  // reached its cap (its last line then handed on), or a line was not UTF-8 (broken()). How
  // the bytes are cut into pieces changes nothing of the events.
  bool take(std::string_view bytes);
  // The stream ended: an unfinished last line is still a line (broken() when it is not
  // UTF-8); an event without its blank line is dropped.
  void finish();
  // A line was not UTF-8: the stream is broken and nothing after it was read.
  bool broken() const { return broken_; }

 private:
  // The last line, if any (`at_cap`: at the stream's cap, which may cut a character short).
  void finish_line(bool at_cap);
  // One whole line (its line feed included, or cut at the cap).
  bool take_line(std::string_view raw);

  const EventCallback& on_event_;
  const std::size_t max_stream_;
  const std::size_t max_line_;
  std::size_t streamed_ = 0;  // Bytes of the stream taken so far.
  std::string line_;          // The line being read.
  std::string name_;          // The current event's name.
  std::string data_;          // The current event's data lines.
  bool broken_ = false;
};

}  // namespace morvel_duvo
