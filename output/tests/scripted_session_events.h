// Session events that a test hands to a Browser one by one, standing in for the mDNS daemon.
// The test keeps a handle on the queue after the browser owns the source. Tests only.
//
//   auto script = std::make_shared<SessionScript>();
//   morvel_output::Browser browser(std::make_unique<ScriptedSessionEvents>(script));
//   script->events.push_back(session_event::Removed{"a._apple-midi._udp.local."});
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "output/src/browser.h"

namespace morvel_output::testing {

struct SessionScript {
  std::deque<SessionEvent> events;
  bool closed = false;    // A closed source answers nothing, even with events left.
  std::size_t taken = 0;  // How many events the browser took.
};

class ScriptedSessionEvents final : public SessionEvents {
 public:
  explicit ScriptedSessionEvents(std::shared_ptr<SessionScript> script)
      : script_(std::move(script)) {}

  std::optional<SessionEvent> next() override {
    if (script_->closed || script_->events.empty()) {
      return std::nullopt;
    }
    SessionEvent event = std::move(script_->events.front());
    script_->events.pop_front();
    ++script_->taken;
    return event;
  }

 private:
  std::shared_ptr<SessionScript> script_;
};

}  // namespace morvel_output::testing
