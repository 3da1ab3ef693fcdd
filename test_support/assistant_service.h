// The assistant API of the maker's online service on an HttpsStandIn: the status, the
// conversations (create, get, delete; 404 for one it does not know), turns answered as event
// streams written piece by piece (each piece, when the test asks for it, only on its cue),
// fixtures for the other paths, scripted failures, and every request recorded by the stand-in.
// On a concurrent stand-in a turn that waits for its cue holds only its own connection.
// State in memory behind its own mutex. Tests only.
//
//   HttpsStandIn stand_in(folder, Scheme::Http, Serving::Concurrent);
//   AssistantService duvo(stand_in);
//   const std::string id = duvo.add_conversation("member");
//   duvo.script_turn({sse("text", R"({"delta":"Hoi"})")}, Cue::EachPiece);
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/https_stand_in.h"

namespace morvel_test_support {

enum class Cue { None, EachPiece };

class AssistantService {
 public:
  static constexpr std::string_view kBase = "/api/bandapp/v1/assistant";

  // Installs the routes on `stand_in`, which must outlive this object.
  explicit AssistantService(HttpsStandIn& stand_in);
  // Releases turns waiting for a cue and stops the stand-in serving before the routes go.
  ~AssistantService();
  AssistantService(const AssistantService&) = delete;
  AssistantService& operator=(const AssistantService&) = delete;

  // Thread-safe, as are all below. A conversation the service knows, open, in `role`.
  std::string add_conversation(std::string role);
  // Its state becomes "closed".
  void close_conversation(const std::string& id);
  bool knows(const std::string& id) const;
  // The ids of the conversations it holds in `role`, closed ones among them.
  std::vector<std::string> held_in(std::string_view role) const;
  // Only requests whose Authorization header `accepts` are answered; others get 401 without a
  // body. Every request is answered while none is set.
  void set_bearer_check(std::function<bool(std::string_view authorization)> accepts);
  // The role of the conversations that POST /conversations makes ("member" at first).
  void set_role(std::string role);
  // The JSON text of the status answer.
  void set_status(std::string json);
  // The next turn answers with status 200, text/event-stream and `pieces`, written in order,
  // each after its cue with Cue::EachPiece. Without a script a turn gets default_turn().
  void script_turn(std::vector<std::string> pieces, Cue cue = Cue::None);
  // The next turn whose body matches `key` gets `pieces`, before the scripts above: the key
  // of a body is "message:" and its message, "results:" and its first tool_use_id, "stop" or
  // "retry".
  void script_turn_for(std::string key, std::vector<std::string> pieces, Cue cue = Cue::None);
  // GET "" answers `json` once, before the status of set_status; in the order queued.
  void queue_status(std::string json);
  // From now on a turn of a conversation it does not know (or that is closed) answers 404
  // with {"error", "expired": true}, as the service does for one it forgot.
  void refuse_unknown_turns();
  // Lets `count` more pieces of a cued turn go.
  void cue(std::size_t count = 1);
  // Pieces taken for writing so far by all turns (counted as each write begins).
  std::size_t pieces_sent() const;
  // The raw answer of every request with `method` and exactly `target` (after the base path).
  void set_fixture(std::string method, std::string target, std::string raw);
  // The raw answer of the next request with `method` whose target (after the base path)
  // starts with `prefix`, once; in the order set.
  void fail_next(std::string method, std::string prefix, std::string raw);
  // The targets (after the base path) of the DELETE requests so far, whatever their answer.
  std::vector<std::string> deleted() const;

  // The stream a turn gets without a script: a keep-alive comment, "start", two "text"
  // deltas ("Hallo " and "band") and "done".
  static std::vector<std::string> default_turn();

 private:
  struct Conversation {
    std::string role;
    bool closed = false;
    // What GET answers of it: the messages of its turns ({role, text}) and the tool calls of
    // the last turn that no tool_results answered yet.
    std::vector<std::pair<std::string, std::string>> messages;
    std::string pending_tools = "[]";
  };
  struct Failure {
    std::string method;
    std::string prefix;
    std::string raw;
  };
  struct Script {
    std::vector<std::string> pieces;
    Cue cue = Cue::None;
  };
  void respond(const SeenRequest& request, const HttpsStandIn::Writer& write);
  std::string answer(const SeenRequest& request);
  void turn(const SeenRequest& request, const HttpsStandIn::Writer& write);
  // Takes the script for a turn's body: keyed first, then queued, else default_turn().
  Script take_script(const std::string& body);
  // Notes a turn of `id` in its conversation: the message asked and what the answer said.
  void remember_turn(const std::string& id, const std::string& body, const Script& script);
  // A fixture or scripted failure for the request, or empty.
  std::string scripted(const std::string& method, std::string_view target);

  HttpsStandIn& stand_in_;
  mutable std::mutex mutex_;
  std::condition_variable cued_;
  bool closing_ = false;                              // Guarded by mutex_.
  std::map<std::string, Conversation> known_;         // Guarded by mutex_.
  std::string role_ = "member";                       // Guarded by mutex_.
  std::string status_;                                // Guarded by mutex_.
  std::deque<Script> scripts_;                        // Guarded by mutex_.
  std::deque<std::pair<std::string, Script>> keyed_;  // Guarded by mutex_.
  std::deque<std::string> statuses_;                  // Guarded by mutex_.
  bool refuse_unknown_ = false;                       // Guarded by mutex_.
  std::size_t cues_ = 0;                              // Guarded by mutex_.
  std::size_t sent_ = 0;                              // Guarded by mutex_.
  std::map<std::string, std::string> fixtures_;       // "METHOD target". Guarded by mutex_.
  std::deque<Failure> failures_;                      // Guarded by mutex_.
  std::vector<std::string> deleted_;                  // Guarded by mutex_.
  std::function<bool(std::string_view)> accepts_;     // Guarded by mutex_.
};

// One event of a stream: "event: <name>\ndata: <data>\n\n".
std::string sse(std::string_view name, std::string_view data);

}  // namespace morvel_test_support
