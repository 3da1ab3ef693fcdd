#include "test_support/assistant_service.h"

#include <utility>

#include <boost/json.hpp>

#include "base/src/uuid.h"

namespace morvel_test_support {
namespace {

namespace bj = boost::json;

constexpr std::string_view kJson = "Content-Type: application/json\r\n";
// A fixed text that the answers repeat; no code here compares it with the time, so conversations
// do not expire by themselves.
constexpr std::string_view kExpires = "2030-01-01T00:00:00Z";

std::string json_answer(std::string_view status, const bj::value& body) {
  return http_answer(status, bj::serialize(body), kJson);
}

// The key of a turn's body for script_turn_for, or empty.
std::string turn_key(const std::string& body) {
  // With an error code the parser does not throw, so a malformed body simply has no key.
  boost::system::error_code error;
  const bj::value parsed = bj::parse(body, error);
  const bj::object* object = !error ? parsed.if_object() : nullptr;
  if (object == nullptr) {
    return {};
  }
  // The message goes before tool results, and those before the flags. For example
  // {"message":"Hoi"} gives "message:Hoi", and a first tool result with the tool_use_id "t1" gives
  // "results:t1".
  if (const bj::value* message = object->if_contains("message");
      message != nullptr && message->is_string()) {
    return "message:" + std::string(message->as_string());
  }
  if (const bj::value* results = object->if_contains("tool_results");
      results != nullptr && results->is_array() && !results->as_array().empty() &&
      results->as_array().front().is_object()) {
    // The first result alone names the turn. Without a text id the key is empty, which matches no
    // keyed script.
    const bj::value* id = results->as_array().front().as_object().if_contains("tool_use_id");
    return id != nullptr && id->is_string() ? "results:" + std::string(id->as_string())
                                            : std::string();
  }
  // The presence of the flag is enough: {"stop":false} also gives "stop".
  for (const char* flag : {"stop", "retry"}) {
    if (object->contains(flag)) {
      return flag;
    }
  }
  return {};
}

}  // namespace

AssistantService::AssistantService(HttpsStandIn& stand_in)
    : stand_in_(stand_in),
      status_(R"({"channel":"web","role":"member","ready":true,"knowledge_version":3,)"
              R"("max_rounds":8})") {
  const std::string base(kBase);
  // All five methods are routed here so that a test can script a failure or fixture for each of
  // them; what is left over gets the 404 of answer().
  for (const char* method : {"GET", "POST", "DELETE", "PATCH", "PUT"}) {
    stand_in_.stream_route(method, base,
                           [this](const SeenRequest& request, const HttpsStandIn::Writer& write) {
                             respond(request, write);
                           });
  }
}

AssistantService::~AssistantService() {
  {
    // Set under the mutex, so a turn that is just about to wait cannot miss it.
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cued_.notify_all();
  // Comes last, because a turn still waiting for a cue could not end before closing_ was set. The
  // routes hold `this`, so they must not run after this object is gone.
  stand_in_.stop();
}

std::string AssistantService::add_conversation(std::string role) {
  std::string id = morvel_base::uuid::new_v4();
  const std::lock_guard lock(mutex_);
  // Gives a test a conversation that no POST created. It has no messages yet.
  known_[id].role = std::move(role);
  return id;
}

void AssistantService::close_conversation(const std::string& id) {
  const std::lock_guard lock(mutex_);
  // An id that is not known yet is added here as a closed conversation, and knows() then returns
  // true for it.
  known_[id].closed = true;
}

bool AssistantService::knows(const std::string& id) const {
  const std::lock_guard lock(mutex_);
  return known_.contains(id);
}

std::vector<std::string> AssistantService::held_in(std::string_view role) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, conversation] : known_) {
    if (conversation.role == role) {
      ids.push_back(id);
    }
  }
  return ids;
}

void AssistantService::set_bearer_check(std::function<bool(std::string_view)> accepts) {
  const std::lock_guard lock(mutex_);
  // An empty function switches the check off again.
  accepts_ = std::move(accepts);
}

void AssistantService::set_role(std::string role) {
  const std::lock_guard lock(mutex_);
  // Applies to conversations created by a later POST; existing ones keep their role.
  role_ = std::move(role);
}

void AssistantService::set_status(std::string json) {
  const std::lock_guard lock(mutex_);
  status_ = std::move(json);
}

void AssistantService::script_turn(std::vector<std::string> pieces, Cue cue) {
  const std::lock_guard lock(mutex_);
  // Scripts without a key are used up in the order in which they were added.
  scripts_.push_back(Script{std::move(pieces), cue});
}

void AssistantService::script_turn_for(std::string key, std::vector<std::string> pieces, Cue cue) {
  const std::lock_guard lock(mutex_);
  // Scripts with equal keys are also used in order of adding, each for one turn.
  keyed_.emplace_back(std::move(key), Script{std::move(pieces), cue});
}

void AssistantService::queue_status(std::string json) {
  const std::lock_guard lock(mutex_);
  // Each queued status is served once, before the standing one from set_status() returns.
  statuses_.push_back(std::move(json));
}

void AssistantService::refuse_unknown_turns() {
  const std::lock_guard lock(mutex_);
  // Also makes turn() record messages and pending tools, so that a later GET of the conversation
  // shows them.
  refuse_unknown_ = true;
}

void AssistantService::cue(std::size_t count) {
  {
    const std::lock_guard lock(mutex_);
    // Cues add up: cue(2) lets two pieces go, and a cue given before a turn waits for it is not
    // lost.
    cues_ += count;
  }
  cued_.notify_all();
}

std::size_t AssistantService::pieces_sent() const {
  const std::lock_guard lock(mutex_);
  return sent_;
}

void AssistantService::set_fixture(std::string method, std::string target, std::string raw) {
  const std::lock_guard lock(mutex_);
  // The key is the method, a space and the target without kBase, for example "GET /conversations".
  // Unlike a failure, a fixture stays in force after use.
  fixtures_[method + " " + target] = std::move(raw);
}

void AssistantService::fail_next(std::string method, std::string prefix, std::string raw) {
  const std::lock_guard lock(mutex_);
  // The raw text replaces the whole HTTP answer once. An empty prefix fits each target of that
  // method.
  failures_.push_back(Failure{std::move(method), std::move(prefix), std::move(raw)});
}

std::vector<std::string> AssistantService::deleted() const {
  const std::lock_guard lock(mutex_);
  return deleted_;
}

std::vector<std::string> AssistantService::default_turn() {
  // Starts with a comment line, which a client has to skip, and splits the text in two, so that
  // the client has to join "Hallo " and "band".
  return {": keep-alive\n\n", sse("start", R"({"role":"member","tool_calls":[]})"),
          sse("text", R"({"delta":"Hallo "})"), sse("text", R"({"delta":"band"})"),
          sse("done", R"({"role":"member","tool_calls":[]})")};
}

std::string AssistantService::scripted(const std::string& method, std::string_view target) {
  const std::lock_guard lock(mutex_);
  // Failures go before fixtures, and the oldest that fits is taken.
  for (auto failure = failures_.begin(); failure != failures_.end(); ++failure) {
    if (failure->method == method && target.starts_with(failure->prefix)) {
      // The text is moved out first, because erase() destroys the entry.
      std::string raw = std::move(failure->raw);
      failures_.erase(failure);
      return raw;
    }
  }
  const auto fixture = fixtures_.find(method + " " + std::string(target));
  // Empty means that nothing is scripted, so an empty raw text cannot serve as an answer.
  return fixture != fixtures_.end() ? fixture->second : std::string();
}

void AssistantService::respond(const SeenRequest& request, const HttpsStandIn::Writer& write) {
  const std::string_view target = std::string_view(request.target).substr(kBase.size());
  std::function<bool(std::string_view)> accepts;
  {
    const std::lock_guard lock(mutex_);
    // The check is copied and called after the lock is released, so it can take its time or use
    // this service without holding up other requests.
    accepts = accepts_;
    if (request.method == "DELETE") {
      // Noted before the bearer check and the scripted failures, so deleted() also lists attempts
      // that were refused.
      deleted_.emplace_back(target);
    }
  }
  if (accepts && !accepts(request.authorization)) {
    write(http_answer("401 Unauthorized", ""));
  } else if (const std::string raw = scripted(request.method, target); !raw.empty()) {
    write(raw);
  } else if (request.method == "POST" && target.starts_with("/conversations/") &&
             target.ends_with("/turn")) {
    turn(request, write);
  } else {
    write(answer(request));
  }
}

std::string AssistantService::answer(const SeenRequest& request) {
  const std::string_view target = std::string_view(request.target).substr(kBase.size());
  const std::lock_guard lock(mutex_);
  const std::string_view conversations = "/conversations";
  if (request.method == "GET" && target.empty()) {
    if (!statuses_.empty()) {
      // Moved out before pop_front() removes the entry.
      std::string status = std::move(statuses_.front());
      statuses_.pop_front();
      return http_answer("200 OK", status, kJson);
    }
    return http_answer("200 OK", status_, kJson);
  }
  if (request.method == "POST" && target == conversations) {
    const std::string id = morvel_base::uuid::new_v4();
    known_[id].role = role_;
    return json_answer("201 Created",
                       bj::object{{"id", id}, {"role", role_}, {"expires_at", kExpires}});
  }
  if (target.starts_with("/conversations/")) {
    // Takes all that follows the slash, so a longer path such as "a/b" is looked up as one id and
    // ends in a 404.
    const std::string id(target.substr(conversations.size() + 1));
    const auto found = known_.find(id);
    if (request.method == "DELETE") {
      if (found == known_.end()) {
        return json_answer("404 Not Found", bj::object{{"error", "Onbekend gesprek"}});
      }
      known_.erase(found);
      return json_answer("200 OK", bj::object{{"deleted", true}});
    }
    if (request.method == "GET" && found != known_.end()) {
      bj::array messages;
      for (const auto& [role, text] : found->second.messages) {
        messages.push_back(bj::object{{"role", role}, {"text", text}});
      }
      // The stored text must be a JSON array, or as_array() below would throw.
      bj::value pending = bj::parse(found->second.pending_tools);
      const bool waiting = !pending.as_array().empty();
      // Closed goes before waiting tools: a closed conversation reports "closed" even when tools
      // are pending.
      return json_answer("200 OK", bj::object{{"conversation",
                                               bj::object{{"id", id},
                                                          {"state", found->second.closed ? "closed"
                                                                    : waiting            ? "tools"
                                                                                         : "open"},
                                                          {"role", found->second.role},
                                                          {"expires_at", kExpires},
                                                          {"messages", std::move(messages)},
                                                          {"pending_tools", std::move(pending)}}}});
    }
  }
  return json_answer("404 Not Found", bj::object{{"error", "Niet gevonden"}});
}

AssistantService::Script AssistantService::take_script(const std::string& body) {
  const std::string key = turn_key(body);
  const std::lock_guard lock(mutex_);
  for (auto keyed = keyed_.begin(); keyed != keyed_.end(); ++keyed) {
    // A turn without a key skips this list and falls through to the unkeyed scripts, and then to
    // the default turn.
    if (!key.empty() && keyed->first == key) {
      Script script = std::move(keyed->second);
      keyed_.erase(keyed);
      return script;
    }
  }
  if (!scripts_.empty()) {
    Script script = std::move(scripts_.front());
    scripts_.pop_front();
    return script;
  }
  return Script{default_turn(), Cue::None};
}

void AssistantService::remember_turn(const std::string& id, const std::string& body,
                                     const Script& script) {
  boost::system::error_code error;
  const bj::value asked = bj::parse(body, error);
  std::string text;
  std::string pending = "[]";
  for (const std::string& piece : script.pieces) {
    // A piece counts when it holds one event in the form that sse() makes. In "event: text\ndata:
    // {}" the second part is found at 11, so the name is substr(7, 4), "text", and the JSON starts
    // at 18. Keep-alive lines and broken JSON are passed over.
    const std::size_t data = piece.find("\ndata: ");
    if (!piece.starts_with("event: ") || data == std::string::npos) {
      continue;
    }
    const std::string name = piece.substr(7, data - 7);
    boost::system::error_code bad;
    const bj::value value = bj::parse(piece.substr(data + 7), bad);
    if (bad || !value.is_object()) {
      continue;
    }
    const bj::object& event = value.as_object();
    if (name == "text" && event.contains("delta") && event.at("delta").is_string()) {
      text += std::string(event.at("delta").as_string());
    } else if (name == "done" && event.contains("state") && event.at("state") == "tools" &&
               event.contains("tool_calls")) {
      // Without such an event the list stays "[]", so a turn that ends normally clears the tools
      // of the turn before.
      pending = bj::serialize(event.at("tool_calls"));
    }
  }
  const std::lock_guard lock(mutex_);
  Conversation& conversation = known_[id];
  // A turn with tool results or a flag has no message and adds no user line to the history.
  if (!error && asked.is_object() && asked.as_object().contains("message") &&
      asked.as_object().at("message").is_string()) {
    conversation.messages.emplace_back("user",
                                       std::string(asked.as_object().at("message").as_string()));
  }
  if (!text.empty()) {
    // The deltas are stored as one message: "Hallo " and "band" become "Hallo band".
    conversation.messages.emplace_back("assistant", std::move(text));
  }
  conversation.pending_tools = std::move(pending);
}

void AssistantService::turn(const SeenRequest& request, const HttpsStandIn::Writer& write) {
  const std::string_view target = std::string_view(request.target).substr(kBase.size());
  const std::string_view prefix = "/conversations/";
  // The 5 is the length of "/turn". For "/conversations/abc/turn" that leaves 23 - 15 - 5 = 3
  // characters, "abc".
  const std::string id(target.substr(prefix.size(), target.size() - prefix.size() - 5));
  {
    const std::lock_guard lock(mutex_);
    const auto found = known_.find(id);
    if (refuse_unknown_ && (found == known_.end() || found->second.closed)) {
      write(json_answer("404 Not Found",
                        bj::object{{"error", "Dit gesprek is verlopen"}, {"expired", true}}));
      return;
    }
  }
  const Script script = take_script(request.body);
  if (refuse_unknown_) {
    // Recorded before the first byte goes out, so a client that has read the turn finds it in the
    // history. The whole script is stored, even when the stream breaks off halfway.
    remember_turn(id, request.body, script);
  }
  // No length is given, so the end of the connection marks the end of the stream.
  if (!write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
             "Cache-Control: no-cache\r\nConnection: close\r\n\r\n")) {
    return;
  }
  for (const std::string& piece : script.pieces) {
    if (script.cue == Cue::EachPiece) {
      std::unique_lock lock(mutex_);
      // The condition is tested again on each wake-up, since cue() wakes all waiting turns and
      // another may have taken the cue.
      cued_.wait(lock, [this] { return closing_ || cues_ > 0; });
      if (closing_) {
        return;
      }
      // Taken under the same lock as the test above, so two turns cannot use one cue.
      --cues_;
    }
    {
      // Counted before the write: the client can read the piece before write() returns here.
      const std::lock_guard lock(mutex_);
      ++sent_;
    }
    if (!write(piece)) {
      return;
    }
  }
}

std::string sse(std::string_view name, std::string_view data) {
  // The empty line ends the event. The data has to be a single line, because just its first line
  // gets the "data: " prefix.
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

}  // namespace morvel_test_support
