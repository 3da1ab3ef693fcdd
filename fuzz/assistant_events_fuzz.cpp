// The assistant service's streamed answer as the assistant's client reads it. The input is a
// header of five bytes, then the stream: a cut (two bytes), the line cap (0: the real one,
// else 3 + the byte), the stream cap (0: the real one, else 16 times the byte) and after how
// many events the reader says stop (0: never). The stream read whole, read in two pieces at
// the cut and read one byte at a time gives the same events and the same end. Every event's
// name is well-formed UTF-8 of at most kMaxEventName characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/src/text.h"
#include "duvo/src/event_stream.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace bj = boost::json;
using morvel_fuzz::require;

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr std::size_t kHeader = 5;

struct Caps {
  std::size_t line = morvel_duvo::kMaxLine;
  std::size_t stream = morvel_duvo::kMaxStream;
  std::size_t stop_after = 0;  // Events; 0: never.
};

struct Outcome {
  std::vector<std::pair<std::string, std::string>> events;  // Name, data as JSON text.
  bool ended = false;                                       // The reader stopped taking bytes.
  bool broken = false;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Reads `stream` in the pieces `cuts` makes (ascending offsets inside it).
Outcome read(std::string_view stream, const std::vector<std::size_t>& cuts, const Caps& caps) {
  Outcome outcome;
  const morvel_duvo::EventCallback on_event = [&](std::string_view name, bj::value data) {
    require(morvel_fuzz::well_formed_utf8(name), "an event name is no UTF-8", name);
    require(morvel_base::text::scalar_count(name) <= morvel_duvo::kMaxEventName,
            "an event name above its cap", name);
    outcome.events.emplace_back(std::string(name), bj::serialize(data));
    return caps.stop_after == 0 || outcome.events.size() < caps.stop_after;
  };
  morvel_duvo::EventStream reader(on_event, caps.stream, caps.line);
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && !outcome.ended; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
    outcome.ended = !reader.take(stream.substr(from, to - from));
    from = to;
  }
  if (!outcome.ended) {
    reader.finish();
  }
  outcome.broken = reader.broken();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader || size > kMaxInput) {
    return 0;
  }
  const std::string_view stream(reinterpret_cast<const char*>(data) + kHeader, size - kHeader);
  Caps caps;
  if (data[2] != 0) {
    caps.line = 3 + std::size_t{data[2]};
  }
  if (data[3] != 0) {
    caps.stream = 16 * std::size_t{data[3]};
  }
  caps.stop_after = data[4];
  const std::size_t cut = ((std::size_t{data[0]} << 8) | data[1]) % (stream.size() + 1);

  const Outcome whole = read(stream, {}, caps);
  const Outcome halves = read(stream, {cut}, caps);
  require(halves == whole, "a stream cut in two read otherwise than whole");
  std::vector<std::size_t> every;
  for (std::size_t at = 1; at < stream.size(); ++at) {
    every.push_back(at);
  }
  const Outcome bytes = read(stream, every, caps);
  require(bytes == whole, "a stream read a byte at a time read otherwise than whole");
  return 0;
}
