/*
 * Carries command calls from the page to native handlers and their answers back. A call goes from
 * the script's invoke() to dispatch(), which reads its id, splits its arguments into plain JSON
 * and channels, and hands the Invocation to the handler. Channel messages and the answer return
 * through the Sink as Delivery values, which page_delivery() turns into arguments for the script's
 * receive(). The Responder and the Channels of a call share one detail::Call, whose flag closes
 * the channels once the answer goes out. The argument readers at the end turn unusable arguments
 * into error sentences.
 */
#include "app/src/bridge.h"

#include <charconv>
#include <mutex>
#include <utility>

#include <boost/json.hpp>

#include "base/src/json.h"

namespace morvel_setlist_app_lib::bridge {
namespace detail {

// What a call's responder and channels share. The mutex orders the channel messages before
// the answer: a send that finds the call answered is dropped.
struct Call {
  Call(Sink sink_in, std::uint64_t id_in, std::string command_in)
      : sink(std::move(sink_in)), id(id_in), command(std::move(command_in)) {}

  const Sink sink;
  const std::uint64_t id;
  const std::string command;
  // Held while the sink runs, and not recursive: a sink that sent on or answered the same call
  // before returning would deadlock.
  std::mutex mutex;
  bool answered = false;  // Guarded by mutex.
};

}  // namespace detail

namespace {

namespace bj = boost::json;
using morvel_base::Error;

// Must stay the same as the key that toJSON() writes in the script below, or channels would arrive
// as ordinary objects.
constexpr std::string_view kChannelKey = "__morvelChannel";
constexpr std::string_view kUnreadable = "De opdracht van de pagina is onleesbaar";

// Calls and channels draw ids from one counter: a channel made first gets 1, and the call that
// passes it as onEvent gets 2 and posts 2
// {"command":"x","args":{"onEvent":{"__morvelChannel":1}}}. JSON.stringify runs toJSON() on each
// channel it meets, which is how `collecting` learns the ids that settle() later removes. In
// rebuild(), a place is a path of keys: ["a",0] copies that part from the kept value, and [] takes
// the kept value whole. A base or store below zero means none.
constexpr std::string_view kUserScript = R"js((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__morvelBridge')) {
    return;
  }
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.morvel;
  const calls = new Map();     // call id -> {resolve, reject, channels}
  const channels = new Map();  // channel id -> Channel
  let lastId = 0;
  let collecting = null;       // the channel ids met while one call's arguments are written

  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = ++lastId;
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      if (collecting) {
        collecting.push(this.#id);
      }
      return {__morvelChannel: this.#id};
    }
  }

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      if (!handler) {
        reject('De app-koppeling ontbreekt');
        return;
      }
      const id = ++lastId;
      collecting = [];
      let text;
      try {
        text = JSON.stringify({command: String(command), args: args === undefined ? {} : args});
      } catch (error) {
        collecting = null;
        reject(String(error));
        return;
      }
      const used = collecting;
      collecting = null;
      calls.set(id, {resolve, reject, channels: used});
      try {
        handler.postMessage(id + ' ' + text);
      } catch (error) {
        calls.delete(id);
        reject(String(error));
      }
    });
  }

  function settle(id, ok, value) {
    const call = calls.get(id);
    if (!call) {
      return;
    }
    calls.delete(id);
    for (const channel of call.channels) {
      channels.delete(channel);
    }
    (ok ? call.resolve : call.reject)(value);
  }

  function message(channelId, value) {
    const channel = channels.get(channelId);
    if (!channel) {
      return;
    }
    try {
      channel.onmessage(value);
    } catch (error) {
      console.error(error);
    }
  }

  // What native code's memo of this page holds (page_memo.h): values handed before, whose
  // unchanged parts later values share.
  const kept = [];

  // A value that shares parts with others is frozen, every part of it, so that no caller can
  // change what a later answer is built from. The parts in `taken` came from a kept value and
  // are frozen already; every other part is new from the text. (Asking the engine whether a
  // part is frozen costs as much as its size, so the walk asks `taken` instead.)
  function freeze(value, taken) {
    if (value === null || typeof value !== 'object' || taken.has(value)) {
      return;
    }
    Object.freeze(value);
    for (const part of Object.values(value)) {
      freeze(part, taken);
    }
  }

  // `text` with the parts at the places listed in `same` taken from kept value `base`; the
  // result is kept as value `store`. Those places hold null in `text`, so every object keeps
  // its keys in the text's order.
  function rebuild(text, same, base, store) {
    let value = JSON.parse(text);
    const taken = new Set();
    if (base >= 0) {
      const from = kept[base];
      for (const place of JSON.parse(same)) {
        if (place.length === 0) {
          value = from;
          taken.add(from);
          break;
        }
        let into = value;
        let source = from;
        const last = place.length - 1;
        for (let i = 0; i < last; i++) {
          into = into[place[i]];
          source = source[place[i]];
        }
        into[place[last]] = source[place[last]];
        taken.add(source[place[last]]);
      }
    }
    if (base >= 0 || store >= 0) {
      freeze(value, taken);
    }
    if (store >= 0) {
      kept[store] = value;
    }
    return value;
  }

  function receive(kind, id, text, same, base, store) {
    let value;
    try {
      value = rebuild(text, same, base, store);
    } catch (error) {
      if (store >= 0) {
        kept[store] = undefined;  // Later values built on it fail too, rather than go wrong.
      }
      if (kind === 'message') {
        console.error(error);
      } else {
        settle(id, false, String(error));
      }
      return;
    }
    if (kind === 'message') {
      message(id, value);
    } else {
      settle(id, kind === 'resolve', value);
    }
  }

  Object.defineProperty(window, '__morvelBridge', {
    value: Object.freeze({settle, message, receive}),
  });
  Object.defineProperty(window, 'morvel', {
    value: Object.freeze({invoke, Channel}),
    enumerable: true,
  });
})();
)js";

// The channel id of an argument written as {"__morvelChannel": id}, else nullopt.
std::optional<std::uint64_t> channel_marker(const bj::value& value) {
  // The marker must be the sole key, so an object that merely contains it among others stays a
  // plain argument.
  const bj::object* object = value.if_object();
  if (object == nullptr || object->size() != 1) {
    return std::nullopt;
  }
  const bj::value* id = object->if_contains(kChannelKey);
  if (id == nullptr) {
    return std::nullopt;
  }
  // Boost.JSON can hold a non-negative integer as either int64 or uint64, so both are tried. A
  // negative number, a fraction or a text is no marker and leaves the argument as JSON.
  if (const std::int64_t* signed_id = id->if_int64(); signed_id != nullptr && *signed_id >= 0) {
    return static_cast<std::uint64_t>(*signed_id);
  }
  if (const std::uint64_t* unsigned_id = id->if_uint64()) {
    return *unsigned_id;
  }
  return std::nullopt;
}

// The call id before the first blank of a message, if it is a plain decimal number.
std::optional<std::uint64_t> call_id(std::string_view message, std::size_t& rest) {
  const std::size_t blank = message.find(' ');
  if (blank == std::string_view::npos || blank == 0) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  // from_chars takes no leading sign or space for an unsigned type and reports overflow. Comparing
  // `end` with the blank refuses trailing characters: "12 {}" gives id 12 and rest 3, while "12x
  // {}" stops at the x and gives nothing.
  const auto [end, error] = std::from_chars(message.data(), message.data() + blank, id);
  if (error != std::errc() || end != message.data() + blank) {
    return std::nullopt;
  }
  rest = blank + 1;
  return id;
}

std::string missing_answer_text(std::string_view command) {
  return "Opdracht " + std::string(command) + " gaf geen antwoord";
}

const bj::value* argument(const Invocation& call, std::string_view name) {
  return call.args.if_contains(name);
}

Result<void> refuse_channel_as_json(const Invocation& call, std::string_view name) {
  // dispatch() keeps channels out of `args`, so without this test a channel passed where JSON
  // belongs would be reported as missing instead of invalid.
  if (call.channels.contains(name)) {
    return Error(invalid_argument(call.command, name));
  }
  return {};
}

}  // namespace

std::string_view user_script() { return kUserScript; }

PageDelivery page_delivery(Delivery delivery, page_memo::Memo& memo) {
  // These words must match the script's receive(): "message" goes to a channel, "resolve" fulfils
  // the Promise, and any other word rejects it.
  std::string_view kind;
  switch (delivery.kind) {
    case Delivery::Kind::Resolve:
      kind = "resolve";
      break;
    case Delivery::Kind::Reject:
      kind = "reject";
      break;
    case Delivery::Kind::Message:
      kind = "message";
      break;
  }
  return PageDelivery{kind, delivery.id, memo.encode(std::move(delivery.value))};
}

bool Channel::send(boost::json::value message) const {
  const std::lock_guard lock(call_->mutex);
  // Tested under the same mutex that finish() holds while it sets the flag, so a message is either
  // handed to the sink before the answer or dropped. True means only that the sink took it, not
  // that the page has seen it.
  if (call_->answered) {
    return false;
  }
  // Under the lock, so the answer can't overtake it; the sink only queues the delivery.
  call_->sink(Delivery{Delivery::Kind::Message, id_, std::move(message)});
  return true;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  // Without this test a move onto itself would reject a call that is still open.
  if (this != &other) {
    // The call held until now would lose its only way to be answered, so it is rejected before
    // being replaced.
    if (call_ != nullptr) {
      finish(Delivery::Kind::Reject, bj::value(missing_answer_text(call_->command)));
    }
    call_ = std::move(other.call_);
  }
  return *this;
}

Responder::~Responder() {
  // Reached when a handler took the command but let the responder go unanswered. A responder that
  // was moved from or has answered holds null and sends nothing.
  if (call_ != nullptr) {
    finish(Delivery::Kind::Reject, bj::value(missing_answer_text(call_->command)));
  }
}

void Responder::resolve(boost::json::value value) {
  finish(Delivery::Kind::Resolve, std::move(value));
}

void Responder::reject(std::string sentence) {
  finish(Delivery::Kind::Reject, bj::value(sentence));
}

void Responder::answer(Result<boost::json::value> result) {
  if (result.has_value()) {
    resolve(std::move(result).value());
  } else {
    reject(std::move(result).error());
  }
}

void Responder::finish(Delivery::Kind kind, boost::json::value value) {
  if (call_ == nullptr) {
    return;  // Answered before, or moved from.
  }
  // Emptying call_ first makes a second answer do nothing. The local pointer may be the last owner
  // of the Call; declared before the lock, it is destroyed after it, so the mutex still exists
  // when it is unlocked.
  const std::shared_ptr<detail::Call> call = std::move(call_);
  call_ = nullptr;
  const std::lock_guard lock(call->mutex);
  // Set before the sink runs and under the lock, so a send waiting for the mutex finds the call
  // answered.
  call->answered = true;
  call->sink(Delivery{kind, call->id, std::move(value)});
}

void dispatch(std::string_view message, const CommandHandler& handler, Sink sink,
              window_shell::Window* window) {
  std::size_t rest = 0;
  // The id is read before the JSON, so that whatever goes wrong further on can still be answered
  // to the right Promise.
  const std::optional<std::uint64_t> id = call_id(message, rest);
  if (!id.has_value()) {
    return;  // Nobody to answer: the page never sends this.
  }
  // For failures before the real Call exists: a temporary Responder with a Call of its own answers
  // at once. The sink is copied, as it is needed again below.
  auto reject = [&](std::string_view command, std::string sentence) {
    Responder(std::make_shared<detail::Call>(sink, *id, std::string(command)))
        .reject(std::move(sentence));
  };
  // Failed parsing, a value that is no object and a missing command all end as a null `command`,
  // so one test covers them.
  const Result<bj::value> parsed = morvel_base::json::parse(message.substr(rest), kMaxMessageBytes);
  const bj::object* object = parsed.has_value() ? parsed->if_object() : nullptr;
  const bj::value* command = object != nullptr ? object->if_contains("command") : nullptr;
  if (command == nullptr || !command->is_string()) {
    reject("", std::string(kUnreadable));
    return;
  }
  const std::string name(command->get_string());
  const bj::value* args = object->if_contains("args");
  // The script fills in {} only for undefined arguments; a page that passes null or an array is
  // refused here.
  if (args == nullptr || !args->is_object()) {
    reject(name, std::string(kUnreadable));
    return;
  }

  // One Call for the responder and all channels, so that answering closes every channel of this
  // call together.
  auto call = std::make_shared<detail::Call>(sink, *id, name);
  Invocation invocation{name, {}, {}, Responder(call), window};
  // Only the top level is searched: a channel nested deeper in an argument reaches the handler as
  // its marker object. The same channel passed under two names gives two entries with one id.
  for (const auto& [key, value] : args->get_object()) {
    if (const std::optional<std::uint64_t> channel = channel_marker(value)) {
      invocation.channels.emplace(std::string(key), Channel(call, *channel));
    } else {
      invocation.args.emplace(key, value);
    }
  }
  // An empty std::function throws when called, hence the first test. If a handler answered and
  // still returned false, the reject does nothing, because the responder is already empty.
  if (!handler || !handler(invocation)) {
    invocation.responder.reject(unknown_command(name));
  }
}

std::string unknown_command(std::string_view command) {
  return "Onbekende opdracht " + std::string(command);
}

std::string missing_argument(std::string_view command, std::string_view name) {
  return "Opdracht " + std::string(command) + " mist het argument " + std::string(name);
}

std::string invalid_argument(std::string_view command, std::string_view name) {
  return "Opdracht " + std::string(command) + " kreeg een ongeldig argument " + std::string(name);
}

std::string missing_state(std::string_view command, std::string_view state) {
  return "Opdracht " + std::string(command) + " mist de gedeelde toestand " + std::string(state);
}

Result<std::string> required_text(const Invocation& call, std::string_view name) {
  TRY(refuse_channel_as_json(call, name));
  const bj::value* value = argument(call, name);
  // Missing means that the name is absent. An explicit null is present, so it fails the type test
  // below and is reported as invalid.
  if (value == nullptr) {
    return Error(missing_argument(call.command, name));
  }
  if (!value->is_string()) {
    return Error(invalid_argument(call.command, name));
  }
  return std::string(value->get_string());
}

Result<bool> required_bool(const Invocation& call, std::string_view name) {
  TRY(refuse_channel_as_json(call, name));
  const bj::value* value = argument(call, name);
  if (value == nullptr) {
    return Error(missing_argument(call.command, name));
  }
  if (!value->is_bool()) {
    return Error(invalid_argument(call.command, name));
  }
  return value->get_bool();
}

Result<boost::json::value> required_json(const Invocation& call, std::string_view name) {
  TRY(refuse_channel_as_json(call, name));
  const bj::value* value = argument(call, name);
  if (value == nullptr) {
    return Error(missing_argument(call.command, name));
  }
  return *value;
}

Result<std::optional<boost::json::value>> optional_json(const Invocation& call,
                                                        std::string_view name) {
  // Optional covers only absence and null; a channel under this name is still refused.
  TRY(refuse_channel_as_json(call, name));
  const bj::value* value = argument(call, name);
  if (value == nullptr || value->is_null()) {
    return std::optional<bj::value>();
  }
  return std::optional<bj::value>(*value);
}

Result<Channel> required_channel(const Invocation& call, std::string_view name) {
  const auto found = call.channels.find(name);
  if (found != call.channels.end()) {
    // The copy shares ownership of the Call, so a handler may keep it after the Invocation is
    // gone.
    return found->second;
  }
  // The name was sent, but as plain JSON: an invalid argument, not a missing one.
  if (argument(call, name) != nullptr) {
    return Error(invalid_argument(call.command, name));
  }
  return Error(missing_argument(call.command, name));
}

}  // namespace morvel_setlist_app_lib::bridge
