// The command bridge between the page and native code, without any GTK in it: the script the
// page gets at document start (`morvel.invoke(command, args)` answering a Promise, and
// `morvel.Channel` for per-call event channels), the reading of one message from the page
// into an `Invocation`, the responder and channels that carry the answer and events back
// through a `Sink`, and the window shell's own error texts. Owns no thread.
//
//   dispatch(message, handler, sink, &window);   // once per message from the page
//   const std::string path = TRY(required_text(call, "path"));
//   call.responder.answer(show_api(app, path, body));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/src/page_memo.h"
#include "base/src/result.h"

namespace morvel_setlist_app_lib::window_shell {
class Window;
}  // namespace morvel_setlist_app_lib::window_shell

namespace morvel_setlist_app_lib::bridge {

using morvel_base::Result;

// The name of the script message handler the page posts to.
inline constexpr std::string_view kMessageHandler = "morvel";

// The largest message the page may post (a library export travels as one argument).
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// The script injected into the page's top frame at document start, in the page's own world.
// It defines `window.morvel` (frozen):
//   morvel.invoke(command, args = {}) -> Promise; resolves with the command's JSON answer,
//     rejects with its error text (a string).
//   new morvel.Channel(onmessage) -> a per-call channel; pass it as an argument value
//     (`{onEvent: channel}`); onmessage(value) runs for each message the command sends over
//     it, in order, all before the call's Promise settles.
// and `window.__morvelBridge` (frozen, for native code only): settle(id, ok, value),
// message(channel, value), and receive(kind, id, text, same, base, store), which rebuilds a
// value from a PageDelivery and hands it to one of the other two. A rebuilt value shares the
// parts that did not change with the value it was rebuilt from; such values, and those the
// page keeps to rebuild later ones from, are frozen.
std::string_view user_script();

// One thing on its way back to the page.
struct Delivery {
  enum class Kind {
    Resolve,  // `id` is a call; `value` its answer.
    Reject,   // `id` is a call; `value` the error text, a JSON string.
    Message,  // `id` is a channel; `value` one message.
  };
  Kind kind;
  std::uint64_t id;
  boost::json::value value;
};

// Where deliveries go. Called from any thread, in the order in which the page must see them;
// must be thread-safe and return quickly (the window shell hands each to its own thread).
using Sink = std::function<void(Delivery)>;

// One delivery as the page's bridge receives it: kReceiveFunction runs in the page with
// `kind`, `id` and the members of `value` as its arguments. The value travels as JSON text
// that the page parses as data, which costs a fraction of a script literal to compile, and
// only its parts that changed since the page's memo took it (page_memo.h). A delivery for a
// call or channel the page no longer knows is ignored by the page, after its memo took it.
struct PageDelivery {
  std::string_view kind;  // "resolve", "reject" or "message".
  std::uint64_t id;
  page_memo::Encoded value;  // Its texts are canonical JSON: valid UTF-8 without NUL bytes.
};
// `delivery` as encoded against, and then kept in, `memo`: the memo of the page it goes to,
// fed every delivery of that page in the order the page receives them.
PageDelivery page_delivery(Delivery delivery, page_memo::Memo& memo);

// The body of the function the window shell calls for each PageDelivery.
inline constexpr std::string_view kReceiveFunction =
    "window.__morvelBridge && window.__morvelBridge.receive(kind, id, text, same, base, store);";

namespace detail {
struct Call;
}  // namespace detail

struct Invocation;

// Takes a call: returns true when it took the command (and then answers through
// `call.responder`, now or later), false when it does not know the command (and then leaves
// `call` untouched). Called on the window shell's thread.
using CommandHandler = std::function<bool(Invocation&)>;

// A per-call channel from the page. Copyable; every copy talks to the same channel.
// Thread-safe. Messages sent after the call has been answered are dropped, so every message
// the page sees arrives before the answer.
class Channel {
 public:
  // False when the message was dropped: the call has been answered (the page is done with it).
  bool send(boost::json::value message) const;

 private:
  friend void dispatch(std::string_view, const CommandHandler&, Sink, window_shell::Window*);
  Channel(std::shared_ptr<detail::Call> call, std::uint64_t id) : call_(std::move(call)), id_(id) {}

  std::shared_ptr<detail::Call> call_;
  std::uint64_t id_;
};

// Answers one call, exactly once. Move-only; thread-safe. A responder that goes without
// having answered rejects the call with "Opdracht <naam> gaf geen antwoord", so the page
// never waits for ever.
class Responder {
 public:
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept;
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // The call succeeds with `value`.
  void resolve(boost::json::value value);
  // The call fails with `sentence` (the page receives it as a JSON string).
  void reject(std::string sentence);
  // resolve() with a value, reject() with a sentence.
  void answer(Result<boost::json::value> result);

 private:
  friend void dispatch(std::string_view, const CommandHandler&, Sink, window_shell::Window*);
  explicit Responder(std::shared_ptr<detail::Call> call) : call_(std::move(call)) {}
  void finish(Delivery::Kind kind, boost::json::value value);

  std::shared_ptr<detail::Call> call_;  // Null once answered or moved from.
};

// One command call from the page.
struct Invocation {
  std::string command;       // Exactly as the page sent it.
  boost::json::object args;  // The argument object, without the channel arguments.
  std::map<std::string, Channel, std::less<>> channels;  // Channel arguments by name.
  Responder responder;
  // The calling window; null when there is none (a harness). Valid only during the handler
  // call, on the window shell's thread.
  window_shell::Window* window = nullptr;
};

// Runs one message from the page: "<call id> <JSON object {"command": text, "args":
// object}>". Top-level arguments of the form {"__morvelChannel": <id>} become channels. A
// command the handler does not take is answered with unknown_command(); a message that
// cannot be read is rejected with "De opdracht van de pagina is onleesbaar" when its call id
// can be read, and dropped otherwise. Deliveries go to `sink`.
void dispatch(std::string_view message, const CommandHandler& handler, Sink sink,
              window_shell::Window* window);

// The window shell's own texts.
std::string unknown_command(std::string_view command);
std::string missing_argument(std::string_view command, std::string_view name);
std::string invalid_argument(std::string_view command, std::string_view name);
std::string missing_state(std::string_view command, std::string_view state);

// Argument readers; they refuse with missing_argument() / invalid_argument().
// A required text.
Result<std::string> required_text(const Invocation& call, std::string_view name);
// A required boolean.
Result<bool> required_bool(const Invocation& call, std::string_view name);
// A required value of any JSON type, null included.
Result<boost::json::value> required_json(const Invocation& call, std::string_view name);
// An optional value of any JSON type; missing and null both give nullopt.
Result<std::optional<boost::json::value>> optional_json(const Invocation& call,
                                                        std::string_view name);
// A required per-call channel.
Result<Channel> required_channel(const Invocation& call, std::string_view name);

}  // namespace morvel_setlist_app_lib::bridge
