#include "output/src/executor.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <boost/json/serialize.hpp>

#include "base/src/clock.h"
#include "output/src/resolve.h"

namespace morvel_output {

using morvel_base::Error;
using morvel_base::Result;
using morvel_show_core::Controller;

namespace {

// How often a waiting job checks that it is still wanted and keeps its sessions answering.
constexpr auto kWaitStep = std::chrono::milliseconds(5);

udp_socket::Endpoint endpoint_of(const journal::Packet& packet) {
  return {packet.host.to_bytes(), packet.port};
}

// What one run works with beside the service's state.
struct Run {
  morvel_base::Guarded<Inner>& state;
  ArmState& arm;
  Sessions& sessions;
  const journal::Job& job;
  SharedController controller;
  std::shared_ptr<BandLink> peer;
  std::shared_ptr<native_midi::Sender> sender;
  std::set<std::string> opened_targets;  // By the target's JSON text.
  std::optional<std::uint64_t> vouch;    // See Inner::vouch.
};

Result<void> check(Run& run) {
  if (run.vouch.has_value() && run.controller->releases() == *run.vouch) {
    // The hand-off that made the job still holds the controller's lock: the show state and
    // this device's role are those it found. Waiting for that lock would hold the cue until
    // its answer is built.
    return run.arm.allows(run.job.generation) ? Result<void>() : Error(kOutputStopped);
  }
  return still_wanted(run.arm, run.job, *run.peer, *run.controller);
}

// Marks the job as the running one and takes the handles the run needs.
Result<void> begin(Run& run) {
  if (!run.arm.allows(run.job.generation)) {
    return Error(kOutputStopped);
  }
  const auto state = TRY(run.state.lock(kRestartApp));
  state->running_job = run.job.id;
  run.controller = state->controller;
  run.peer = state->peer;
  if (state->vouch.has_value() && state->vouch->job_id == run.job.id) {
    run.vouch = state->vouch->releases;
  }
  return {};
}

Result<void> take_sender(Run& run) {
  const auto state = TRY(run.state.lock(kRestartApp));
  run.sender = state->native_sender;
  return {};
}

Result<void> open_target(Run& run, const journal::Packet& packet) {
  TRY(check(run));
  if (!packet.android.has_value()) {
    return Error(kNoNativeTarget);
  }
  const std::string key = boost::json::serialize(packet.android->to_json());
  if (run.opened_targets.insert(key).second) {
    if (run.sender == nullptr) {
      return Error(kNativeUnavailable);
    }
    TRY(run.sender->connect(*packet.android));
  }
  return check(run);
}

bool holds_other_than_midi(const journal::Job& job) {
  return std::any_of(job.packets.begin(), job.packets.end(),
                     [](const journal::Packet& packet) { return packet.transport != "rtp_midi"; });
}

Result<void> open_session(Run& run, const journal::Packet& packet) {
  const udp_socket::Endpoint peer = endpoint_of(packet);
  if (run.sessions.contains(peer)) {
    return {};
  }
  const rtpmidi::Session::CancelCheck cancelled = [&run] {
    return !run.arm.allows(run.job.generation);
  };
  Result<rtpmidi::Session> session = rtpmidi::Session::connect(peer.address, peer.port, cancelled);
  if (!session.has_value()) {
    return Error(session.error() == rtpmidi::kNoAnswer && holds_other_than_midi(run.job)
                     ? std::string(kNoAnswerNothingSent)
                     : session.error());
  }
  run.sessions.emplace(peer, std::move(*session));
  return {};
}

Result<void> prepare(Run& run, const journal::Packet& packet) {
  if (packet.transport == "android_midi") {
    return open_target(run, packet);
  }
  if (packet.transport == "rtp_midi") {
    return open_session(run, packet);
  }
  return {};
}

Result<void> wait_until(Run& run, std::chrono::steady_clock::time_point due) {
  while (morvel_base::clock::monotonic_now() < due) {
    TRY(check(run));
    for (auto& [peer, session] : run.sessions) {
      TRY(session.poll());
    }
    std::this_thread::sleep_for(kWaitStep);
  }
  return {};
}

Result<void> send_osc(udp_socket::Socket& socket, const journal::Packet& packet) {
  const Result<std::size_t> sent = socket.send_to(packet.bytes, endpoint_of(packet));
  if (!sent.has_value()) {
    return Error(kOscInterrupted);
  }
  if (*sent < packet.bytes.size()) {
    return Error(kOscIncomplete);
  }
  return {};
}

Result<void> transmit(Run& run, udp_socket::Socket& osc, const journal::Packet& packet) {
  if (packet.transport == "rtp_midi") {
    const auto session = run.sessions.find(endpoint_of(packet));
    if (session == run.sessions.end()) {
      return Error(kSessionMissing);
    }
    return session->second.send(packet.bytes);
  }
  if (packet.transport == "android_midi") {
    if (run.sender == nullptr) {
      return Error(kNativeUnavailable);
    }
    if (!packet.android.has_value()) {
      return Error(kNoNativeTarget);
    }
    return run.sender->send(*packet.android, packet.bytes);
  }
  return send_osc(osc, packet);
}

// Packets `first` to `last`, due at the same moment: marked attempted together, sent one after
// another, and then written once as sent, all under the state lock so that status reads wait
// for at most one such group. The attempt mark goes ahead of the packets in memory and reaches
// the file with the sent mark: the file holds the job in flight since it was queued (a write
// that waited for the disk), and a restart settles a job in flight "uncertain", never sent
// again, whichever of its marks the crash lost. A failure after the attempt mark leaves more
// attempted than sent, so the job ends uncertain, as for a single packet.
Result<void> send_packets(Run& run, udp_socket::Socket& osc, std::size_t first, std::size_t last) {
  TRY(check(run));
  const auto state = TRY(run.state.lock(kRestartApp));
  if (!run.arm.allows(run.job.generation)) {
    return Error(kOutputStopped);
  }
  const std::string& id = run.job.id;
  TRY(note_in_flight(*state, [&](journal::Journal& copy) { return copy.mark_attempt(id, last); }));
  for (std::size_t position = first; position <= last; ++position) {
    TRY(transmit(run, osc, run.job.packets[position]));
  }
  TRY(persist(*state, [&](journal::Journal& copy) { return copy.mark_packet_sent(id, last); }));
  return {};
}

// The job is recorded as sent; its preset decision is committed while output and the show
// state are still those the job was made for, else dropped.
Result<void> complete(Run& run) {
  std::optional<morvel_show_core::preset_navigation::Decision> decision;
  {
    const auto state = TRY(run.state.lock(kRestartApp));
    TRY(persist(*state, [&](journal::Journal& copy) { return copy.mark_sent(run.job.id); }));
    const auto found = state->pending_decisions.find(run.job.id);
    if (found != state->pending_decisions.end()) {
      decision = std::move(found->second);
      state->pending_decisions.erase(found);
    }
  }
  if (!decision.has_value()) {
    return {};
  }
  const auto controller = TRY(run.controller->lock(kRestartApp));
  if (run.arm.allows(run.job.generation) && stamp(*controller) == run.job.digest) {
    controller->commit_preset(*decision);
  }
  return {};
}

Result<void> send_job(Run& run) {
  TRY(begin(run));
  TRY(check(run));
  TRY(take_sender(run));
  for (const journal::Packet& packet : run.job.packets) {
    TRY(prepare(run, packet));
  }
  Result<udp_socket::Socket> osc = udp_socket::Socket::bind({udp_socket::kAnyAddress, 0});
  if (!osc.has_value()) {
    return Error(kOscPortUnavailable);
  }
  const std::chrono::steady_clock::time_point start = morvel_base::clock::monotonic_now();
  const std::vector<journal::Packet>& packets = run.job.packets;
  for (std::size_t first = 0; first < packets.size();) {
    std::size_t last = first;
    while (last + 1 < packets.size() && packets[last + 1].at_ms == packets[first].at_ms) {
      ++last;
    }
    TRY(wait_until(run, start + std::chrono::milliseconds(packets[first].at_ms)));
    TRY(send_packets(run, *osc, first, last));
    first = last + 1;
  }
  return complete(run);
}

// Clears what the run left in the state and, after a failure, ends the job with its reason
// and switches output off.
void finish(Run& run, const Result<void>& outcome) {
  std::shared_ptr<native_midi::Sender> to_stop;
  {
    Result<morvel_base::Guarded<Inner>::Locked> locked = run.state.lock(kRestartApp);
    if (!locked.has_value()) {
      return;
    }
    Inner& state = **locked;
    const auto decision = state.pending_decisions.find(run.job.id);
    if (decision != state.pending_decisions.end()) {
      state.pending_decisions.erase(decision);
    }
    if (state.running_job == run.job.id) {
      state.running_job.reset();
    }
    if (state.vouch.has_value() && state.vouch->job_id == run.job.id) {
      state.vouch.reset();
    }
    if (outcome.has_value()) {
      return;
    }
    // A job of an older generation was already stopped by whoever moved the generation on.
    if (run.arm.generation.load() == run.job.generation) {
      run.arm.switch_off();
      to_stop = state.native_sender;
    }
    const Result<void> saved = persist(state, [&](journal::Journal& copy) -> Result<void> {
      copy.stop_job(run.job.id, outcome.error());
      return {};
    });
    if (saved.has_value()) {
      state.error.clear();
    } else {
      run.arm.switch_off();
      state.error = saved.error();
    }
  }
  if (to_stop != nullptr) {
    to_stop->disconnect();
  }
}

}  // namespace

Result<void> still_wanted(const ArmState& arm, const journal::Job& job, BandLink& band,
                          morvel_base::Guarded<Controller>& controller) {
  if (!arm.allows(job.generation)) {
    return Error(kOutputStopped);
  }
  TRY(role(band));
  const auto locked = TRY(controller.lock(kRestartApp));
  if (stamp(*locked) != job.digest) {
    return Error(kShowChanged);
  }
  return {};
}

void run(morvel_base::Guarded<Inner>& state, ArmState& arm, Sessions& sessions,
         const journal::Job& job) {
  Run current{state, arm, sessions, job, nullptr, nullptr, nullptr, {}, std::nullopt};
  const Result<void> outcome = send_job(current);
  finish(current, outcome);
}

}  // namespace morvel_output
