// Cancellation for every operation: a Context is cancelled at most once (by
// its own Cancel or its parent's), may carry a deadline, and exposes a file
// descriptor that becomes readable on cancellation so that a poll loop over a
// child's pipes wakes up for it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that is cancelled with this one, or earlier by its own Cancel.
  Context WithCancel() const;
  // A child that also expires `timeout` from now.
  Context WithTimeout(std::chrono::nanoseconds timeout) const;

  // Cancels this context and every context derived from it; later calls do
  // nothing. Cancelling Background does nothing.
  void Cancel() const;

  // Cancelled, or past its deadline.
  bool Done() const;
  // "context canceled" or "context deadline exceeded"; nullopt while live.
  std::optional<Error> Err() const;

  // Readable once the context is cancelled (never for Background): -1 when it
  // cannot be cancelled. Expiry of the deadline does not make it readable;
  // pollers use PollTimeoutMs for that.
  int WakeFd() const;
  std::optional<Clock::time_point> Deadline() const;
  // Milliseconds until the deadline (rounded up, at least 0), or -1 for none.
  int PollTimeoutMs() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context Derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<State> state_;
};

// For cleanup that must run even when the work it follows was cancelled
// (removing a worktree after a SIGTERM): a fresh context that only expires.
inline Context CleanupContext(std::chrono::nanoseconds timeout = std::chrono::seconds(30)) {
  return Context::Background().WithTimeout(timeout);
}

}  // namespace base
