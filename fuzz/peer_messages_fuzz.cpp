// The messages a band device reads from a peer after the handshake: Hello, Reply, and the
// member-profile step's digest and journal frames. The first byte picks the message, the
// rest is its JSON text as the wire reads it. What a reader accepts is a fixed point: it
// writes back to a value the reader takes again and writes the same way, every text held is
// well-formed UTF-8, and Hello and Reply write back the keys they were given (a missing
// position as null).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/json.h"
#include "fuzz/fuzz_support.h"
#include "network/src/wire.h"
#include "peer/src/member_exchange.h"
#include "peer/src/session.h"

namespace {

namespace bj = boost::json;
namespace json = morvel_base::json;
namespace session = morvel_peer::session;
namespace profiles = morvel_peer::member_profiles;
using morvel_fuzz::require;

// The value `read` gave, as its record writes it, must read back and write the same again.
template <typename T>
void require_fixed_point(const bj::value& written, std::string_view what) {
  const morvel_base::Result<T> again = T::from_json(written);
  require(again.has_value(), "a written message does not read back", what);
  require(json::equal(again->to_json(), written), "a written message reads back to another",
          json::canonical_text(written));
  require(morvel_fuzz::well_formed_utf8(written),
          "an accepted message holds text that is not UTF-8", what);
}

// The keys of `given` with a missing "position" as null, against what was written.
void require_same_keys(const bj::value& given, const bj::value& written) {
  bj::object keys = given.as_object();
  if (!keys.contains("position")) {
    keys["position"] = nullptr;
  }
  require(keys.size() == written.as_object().size(), "a Hello wrote back other keys",
          json::canonical_text(written));
  for (const auto& member : keys) {
    require(written.as_object().contains(member.key()), "a Hello dropped a key", member.key());
  }
}

void hello(const bj::value& value) {
  const auto read = session::Hello::from_json(value);
  if (!read.has_value()) {
    return;
  }
  const bj::value written = read->to_json();
  require_same_keys(value, written);
  require_fixed_point<session::Hello>(written, "Hello");
}

void reply(const bj::value& value) {
  const auto read = session::Reply::from_json(value);
  if (!read.has_value()) {
    return;
  }
  const bj::value written = read->to_json();
  require(written.as_object().size() == value.as_object().size(), "a Reply wrote back other keys");
  require_same_keys(value.at("hello"), written.at("hello"));
  require_fixed_point<session::Reply>(written, "Reply");
}

void digest_frame(const bj::value& value) {
  const auto read = profiles::DigestFrame::from_json(value);
  if (read.has_value()) {
    require_fixed_point<profiles::DigestFrame>(read->to_json(), "DigestFrame");
  }
}

void journal_frame(const bj::value& value) {
  const auto read = profiles::Frame::from_json(value);
  if (!read.has_value()) {
    return;
  }
  const auto bytes = profiles::frame_bytes(*read);
  if (!bytes.has_value()) {
    return;  // Too large to send on: refused with its sentence.
  }
  const auto reparsed = json::parse(*bytes, morvel_network::wire::kMessageLimit);
  require(reparsed.has_value(), "a journal frame's bytes are not JSON", *bytes);
  const auto again = profiles::Frame::from_json(*reparsed);
  require(again.has_value(), "a journal frame's bytes do not read back", *bytes);
  const auto bytes_again = profiles::frame_bytes(*again);
  require(bytes_again.has_value() && *bytes_again == *bytes,
          "a journal frame's bytes change on a second reading", *bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto value = json::parse(text, morvel_network::wire::kMessageLimit);
  if (!value.has_value()) {
    return 0;
  }
  switch (data[0] % 4) {
    case 0:
      hello(*value);
      break;
    case 1:
      reply(*value);
      break;
    case 2:
      digest_frame(*value);
      break;
    default:
      journal_frame(*value);
      break;
  }
  return 0;
}
