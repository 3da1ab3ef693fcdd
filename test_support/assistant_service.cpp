#include "test_support/assistant_service.h"

#include <boost/json.hpp>
#include <utility>

#include "base/src/uuid.h"

namespace morvel_test_support {
namespace {

namespace bj = boost::json;

constexpr std::string_view kJson = "Content-Type: application/json\r\n";
constexpr std::string_view kExpires = "2030-01-01T00:00:00Z";

std::string json_answer(std::string_view status, const bj::value& body) {
  return http_answer(status, bj::serialize(body), kJson);
}

}  // namespace

AssistantService::AssistantService(HttpsStandIn& stand_in)
    : stand_in_(stand_in),
      status_(R"({"channel":"web","role":"member","ready":true,"knowledge_version":3,)"
              R"("max_rounds":8})") {
  const std::string base(kBase);
  for (const char* method : {"GET", "POST", "DELETE", "PATCH", "PUT"}) {
    stand_in_.stream_route(method, base,
                           [this](const SeenRequest& request, const HttpsStandIn::Writer& write) {
                             respond(request, write);
                           });
  }
}

AssistantService::~AssistantService() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cued_.notify_all();
  stand_in_.stop();
}

std::string AssistantService::add_conversation(std::string role) {
  std::string id = morvel_base::uuid::new_v4();
  const std::lock_guard lock(mutex_);
  known_[id] = Conversation{std::move(role), false};
  return id;
}

void AssistantService::close_conversation(const std::string& id) {
  const std::lock_guard lock(mutex_);
  known_[id].closed = true;
}

bool AssistantService::knows(const std::string& id) const {
  const std::lock_guard lock(mutex_);
  return known_.contains(id);
}

void AssistantService::set_bearer_check(std::function<bool(std::string_view)> accepts) {
  const std::lock_guard lock(mutex_);
  accepts_ = std::move(accepts);
}

void AssistantService::set_role(std::string role) {
  const std::lock_guard lock(mutex_);
  role_ = std::move(role);
}

void AssistantService::set_status(std::string json) {
  const std::lock_guard lock(mutex_);
  status_ = std::move(json);
}

void AssistantService::script_turn(std::vector<std::string> pieces, Cue cue) {
  const std::lock_guard lock(mutex_);
  scripts_.push_back(Script{std::move(pieces), cue});
}

void AssistantService::cue(std::size_t count) {
  {
    const std::lock_guard lock(mutex_);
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
  fixtures_[method + " " + target] = std::move(raw);
}

void AssistantService::fail_next(std::string method, std::string prefix, std::string raw) {
  const std::lock_guard lock(mutex_);
  failures_.push_back(Failure{std::move(method), std::move(prefix), std::move(raw)});
}

std::vector<std::string> AssistantService::deleted() const {
  const std::lock_guard lock(mutex_);
  return deleted_;
}

std::vector<std::string> AssistantService::default_turn() {
  return {": keep-alive\n\n", sse("start", R"({"role":"member","tool_calls":[]})"),
          sse("text", R"({"delta":"Hallo "})"), sse("text", R"({"delta":"band"})"),
          sse("done", R"({"role":"member","tool_calls":[]})")};
}

std::string AssistantService::scripted(const std::string& method, std::string_view target) {
  const std::lock_guard lock(mutex_);
  for (auto failure = failures_.begin(); failure != failures_.end(); ++failure) {
    if (failure->method == method && target.starts_with(failure->prefix)) {
      std::string raw = std::move(failure->raw);
      failures_.erase(failure);
      return raw;
    }
  }
  const auto fixture = fixtures_.find(method + " " + std::string(target));
  return fixture != fixtures_.end() ? fixture->second : std::string();
}

void AssistantService::respond(const SeenRequest& request, const HttpsStandIn::Writer& write) {
  const std::string_view target = std::string_view(request.target).substr(kBase.size());
  std::function<bool(std::string_view)> accepts;
  {
    const std::lock_guard lock(mutex_);
    accepts = accepts_;
    if (request.method == "DELETE") {
      deleted_.emplace_back(target);
    }
  }
  if (accepts && !accepts(request.authorization)) {
    write(http_answer("401 Unauthorized", ""));
  } else if (const std::string raw = scripted(request.method, target); !raw.empty()) {
    write(raw);
  } else if (request.method == "POST" && target.starts_with("/conversations/") &&
             target.ends_with("/turn")) {
    turn(write);
  } else {
    write(answer(request));
  }
}

std::string AssistantService::answer(const SeenRequest& request) {
  const std::string_view target = std::string_view(request.target).substr(kBase.size());
  const std::lock_guard lock(mutex_);
  const std::string_view conversations = "/conversations";
  if (request.method == "GET" && target.empty()) {
    return http_answer("200 OK", status_, kJson);
  }
  if (request.method == "POST" && target == conversations) {
    const std::string id = morvel_base::uuid::new_v4();
    known_[id] = Conversation{role_, false};
    return json_answer("201 Created", bj::object{{"id", id}, {"role", role_}, {"expires_at", kExpires}});
  }
  if (target.starts_with("/conversations/")) {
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
      return json_answer(
          "200 OK", bj::object{{"conversation", bj::object{{"id", id},
                                                           {"state", found->second.closed ? "closed" : "open"},
                                                           {"role", found->second.role},
                                                           {"expires_at", kExpires}}}});
    }
  }
  return json_answer("404 Not Found", bj::object{{"error", "Niet gevonden"}});
}

void AssistantService::turn(const HttpsStandIn::Writer& write) {
  Script script;
  {
    const std::lock_guard lock(mutex_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      script.pieces = default_turn();
    }
  }
  if (!write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
             "Cache-Control: no-cache\r\nConnection: close\r\n\r\n")) {
    return;
  }
  for (const std::string& piece : script.pieces) {
    if (script.cue == Cue::EachPiece) {
      std::unique_lock lock(mutex_);
      cued_.wait(lock, [this] { return closing_ || cues_ > 0; });
      if (closing_) {
        return;
      }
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
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

}  // namespace morvel_test_support
