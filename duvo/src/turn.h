// One conversation turn with the assistant: the turn is posted and its answer, an event stream,
// is read line by line, every event handed to the caller's callback as soon as its blank line
// arrives. A non-stream answer arrives as one event. Owns nothing between calls.
//
//   const Result<void> done = morvel_duvo::turn_inner(origin, bearer, id, body, std::nullopt,
//       [](std::string_view name, boost::json::value data) { return forward(name, data); });
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/src/result.h"
#include "duvo/src/event_stream.h"

namespace morvel_duvo {

using morvel_base::Result;

// The read buffer; the stream's caps are those of EventStream.
inline constexpr std::size_t kReadBuffer = 8'192;

// Posts `body` as the turn of `conversation` (an identifier text, else "Onbekend gesprek")
// and reads the answer. Success: the stream ended, the callback stopped it, or a non-stream or
// non-2xx answer arrived as one "result" or "error" event. A sentence: refused, not sent, or
// broken while streaming ("Verbinding met Duvo onderbroken"). Blocks.
Result<void> turn_inner(std::string_view origin, std::string_view bearer,
                        std::string_view conversation, const boost::json::value& body,
                        std::optional<std::string_view> client, const EventCallback& on_event);
// The relay's turn: `client` must be a client key ("Ongeldige Duvo-webkoppeling" otherwise).
Result<void> turn_web(std::string_view origin, std::string_view bearer, std::string_view client,
                      std::string_view conversation, const boost::json::value& body,
                      const EventCallback& on_event);

}  // namespace morvel_duvo
