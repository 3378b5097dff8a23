// Usage and rate limits belong to the account behind a back-end, not to a
// node: a turn refused on one waits for it to lift instead of failing its
// node, and while it waits no other turn of that back-end starts, since it
// would only be refused too.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/runner.h"
#include "base/context.h"
#include "base/error.h"
#include "events/sink.h"

namespace node {

struct Executor;

using WallClock = std::chrono::system_clock;

// The wait after the n-th refusal in a row (from 1) that said nothing of
// when the limit lifts: 30 s, doubling, at most 10 minutes.
std::chrono::milliseconds LimitBackoff(int refusals);

// "14:05" or "14:05:30" (UTC), for log lines and errors.
std::string ClockTime(WallClock::time_point t);

// One per run, shared by every node task.
class LimitGate {
 public:
  // `cap`: the most one node may wait for limits in all.
  explicit LimitGate(std::chrono::milliseconds cap) : cap_(cap) {}

  std::chrono::milliseconds Cap() const { return cap_; }
  // Until when turns of `backend` must not start; nullopt when they may.
  std::optional<WallClock::time_point> ClosedUntil(const std::string& backend) const;
  // Keeps turns of `backend` from starting until `until` (a later closing
  // wins).
  void Close(const std::string& backend, WallClock::time_point until);
  // What `node` has waited so far, and adding to it.
  std::chrono::milliseconds Waited(const std::string& node) const;
  void AddWait(const std::string& node, std::chrono::milliseconds waited);

 private:
  const std::chrono::milliseconds cap_;
  mutable std::mutex mu_;
  std::map<std::string, WallClock::time_point> closed_;
  std::map<std::string, std::chrono::milliseconds> waited_;
};

// Waits until `until` or until `ctx` ends (its error then).
base::Status SleepUntil(const base::Context& ctx, WallClock::time_point until);

// One agent turn of node `req.Label` that waits out its back-end's limits
// (ex.Limits; without one, a limit fails the turn as any error does). Each
// wait is logged and, with a sink, reported as a "waiting" node-state;
// `resumed` then says what the node does again. A node that would wait past
// the gate's cap fails, saying so.
base::Result<agent::AgentResult> RunTurnWithinLimits(
    const Executor& ex, const base::Context& ctx, const agent::AgentRequest& req,
    const agent::OutputFunc& onOutput, events::Sink* sink, const std::function<void()>& resumed,
    const agent::ActivityFunc& on_activity = nullptr, agent::TurnFailure* failure = nullptr);

}  // namespace node
