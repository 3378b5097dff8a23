/*
 * Repeats an agent turn for as long as it is refused on a usage limit, with the waiting shared
 * through a gate per back-end. A refusal closes the gate until the reset time it named, or for a
 * backoff that grows with each refusal, and the next pass of the loop sleeps there just as turns
 * of other nodes do. One mutex guards the gate's two maps and is not held during a sleep or a
 * turn. The time slept is booked per node, and a wait that would exceed the cap fails before it
 * begins.
 */
#include "node/limits.h"

#include <poll.h>

#include <algorithm>

#include <fmt/format.h>

#include "events/catalog.h"
#include "node/executor.h"

namespace node {

using std::chrono::ceil;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

milliseconds LimitBackoff(int refusals) {
  constexpr milliseconds kFirst = std::chrono::seconds(30);
  constexpr milliseconds kMost = std::chrono::minutes(10);
  milliseconds wait = kFirst;
  // Doubling ends at the cap, so a long row of refusals cannot overflow: the fifth waits 480 s,
  // the sixth reaches 960 s and is cut to 600 s.
  for (int i = 1; i < refusals && wait < kMost; ++i) wait *= 2;
  return std::min(wait, kMost);
}

// The date and fractions of a second are dropped: 14:05:00.9 reads as 14:05, whatever the day.
std::string ClockTime(WallClock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::chrono::hh_mm_ss of_day(secs - std::chrono::floor<std::chrono::days>(secs));
  const auto h = of_day.hours().count(), m = of_day.minutes().count();
  if (of_day.seconds().count() == 0) return fmt::format("{:02}:{:02}", h, m);
  return fmt::format("{:02}:{:02}:{:02}", h, m, of_day.seconds().count());
}

std::optional<WallClock::time_point> LimitGate::ClosedUntil(const std::string& backend) const {
  std::lock_guard lock(mu_);
  auto it = closed_.find(backend);
  // A closing that has run out stays in the map and counts as open.
  if (it == closed_.end() || it->second <= WallClock::now()) return std::nullopt;
  return it->second;
}

void LimitGate::Close(const std::string& backend, WallClock::time_point until) {
  std::lock_guard lock(mu_);
  // A new entry starts at the clock's epoch, so the first closing wins; after that, an earlier
  // time cannot shorten the wait.
  WallClock::time_point& at = closed_[backend];
  at = std::max(at, until);
}

milliseconds LimitGate::Waited(const std::string& node) const {
  std::lock_guard lock(mu_);
  auto it = waited_.find(node);
  return it == waited_.end() ? milliseconds(0) : it->second;
}

void LimitGate::AddWait(const std::string& node, milliseconds waited) {
  std::lock_guard lock(mu_);
  waited_[node] += waited;
}

base::Status SleepUntil(const base::Context& ctx, WallClock::time_point until) {
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(std::move(*err));
    // Rounded up: 0.4 ms left has to count as 1, or the sleep would end before `until`.
    const auto left = ceil<milliseconds>(until - WallClock::now());
    if (left.count() <= 0) return {};
    // A second at most per poll, so that a clock set forward is noticed.
    int timeout = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    if (int deadline = ctx.PollTimeoutMs(); deadline >= 0) timeout = std::min(timeout, deadline);
    // Cancelling wakes the poll through this descriptor. Its return value is not needed, since the
    // loop checks context and clock afresh.
    pollfd p{ctx.WakeFd(), POLLIN, 0};
    ::poll(&p, 1, timeout);
  }
}

namespace {

// Waits for `backend`'s gate as `node`, counting the time against the
// node's cap; `refused` is the error of the turn that closed it, if ours.
base::Status WaitAtGate(const Executor& ex, const base::Context& ctx, const std::string& node,
                        const std::string& backend, events::Sink* sink,
                        const std::optional<base::Error>& refused) {
  LimitGate& gate = *ex.limits;
  std::optional<WallClock::time_point> until = gate.ClosedUntil(backend);
  if (!until) return {};
  const WallClock::time_point start = WallClock::now();
  const milliseconds need = ceil<milliseconds>(*until - start);
  const milliseconds waited = gate.Waited(node);
  // Checked before sleeping: with a cap of 60 s, 40 s waited and 30 s to go, the node fails at
  // once. Exactly 60 s is still allowed.
  if (waited + need > gate.Cap()) {
    std::string why = refused ? refused->Message() : "another turn of it was refused";
    return base::Fail(base::Error::Format(
        "the usage limit of the {} back-end lifts at {} UTC, past --limit-wait {} (waited {} "
        "already): {}",
        backend, ClockTime(*until), agent::FormatLimit(gate.Cap()),
        agent::FormatLimit(duration_cast<std::chrono::seconds>(waited)), why));
  }
  ex.logf(node, fmt::format("waiting for the usage limit of the {} back-end until {} UTC{}",
                            backend, ClockTime(*until),
                            refused ? "" : " (another turn hit it)"));
  if (sink) {
    events::Event waiting = events::NodeStateWaiting(node, *until, backend);
    sink->Emit(waiting);
  }
  base::Status slept = SleepUntil(ctx, *until);
  // Books the time that really passed, also when the context cut the sleep short.
  gate.AddWait(node, duration_cast<milliseconds>(WallClock::now() - start));
  return slept;
}

}  // namespace

base::Result<agent::AgentResult> RunTurnWithinLimits(
    const Executor& ex, const base::Context& ctx, const agent::AgentRequest& req,
    const agent::OutputFunc& onOutput, events::Sink* sink, const std::function<void()>& resumed,
    const agent::ActivityFunc& on_activity, agent::TurnFailure* failure) {
  if (!ex.limits) return ex.Runner->RunAgent(ctx, req, onOutput, on_activity, failure);
  const std::string backend = ex.Runner->Backend(req.Model);
  std::optional<base::Error> refused;
  // What the refused turns used goes with the turn that ends the loop.
  std::optional<model::Usage> refused_usage;
  for (int refusals = 0;;) {
    // Asked before the wait, because afterwards the gate no longer tells that it had been closed.
    const bool closed = ex.limits->ClosedUntil(backend).has_value();
    TRY(WaitAtGate(ex, ctx, req.Label, backend, sink, refused));
    if (closed && resumed) resumed();
    agent::TurnFailure failed;
    base::Result<agent::AgentResult> turn =
        ex.Runner->RunAgent(ctx, req, onOutput, on_activity, &failed);
    if (turn) model::AddUsage(turn->usage, refused_usage);
    model::AddUsage(failed.usage, refused_usage);
    // Handed over before the next wait, so the caller has the usage even if that wait fails on the
    // cap.
    if (failure) *failure = failed;
    const std::optional<agent::LimitHit>& hit = failed.limit;
    if (turn || !hit || ctx.Done()) return turn;
    // Assigned and not added, as failed.usage already holds the earlier refusals: 5 and then 3
    // tokens make 8 here, where adding would give 13.
    refused_usage = failed.usage;
    ++refusals;
    const WallClock::time_point now = WallClock::now();
    WallClock::time_point until = now + LimitBackoff(refusals);
    // A reset time that has already passed would leave the gate open and repeat the turn without a
    // pause, so the backoff stands then.
    if (hit->reset_at && *hit->reset_at > now) until = *hit->reset_at;
    ex.limits->Close(backend, until);
    refused = std::move(turn).error();
  }
}

}  // namespace node
