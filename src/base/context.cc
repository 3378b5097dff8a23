/*
 * Keeps a tree of shared states in which parents point weakly at children, so a cancel walks down
 * while a dropped child simply goes away. Each derived state tries to open a pipe, and cancelling
 * writes one byte that is not drained here, so the read end stays readable. Deadlines are copied
 * down at derivation and compared with the clock on demand; no timer fires.
 */
#include "base/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace base {

struct Context::State {
  std::mutex mu;
  bool background = false;  // never cancelled, never records children
  bool cancelled = false;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  int wake_read = -1;
  int wake_write = -1;

  ~State() {
    if (wake_read >= 0) close(wake_read);
    if (wake_write >= 0) close(wake_write);
  }

  // Children are gathered as strong references under the lock and cancelled after its release, so
  // no two states are locked at once and each child lives through its own call.
  void CancelTree() {
    std::vector<std::shared_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      if (wake_write >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t n = write(wake_write, &b, 1);
      }
      for (auto& w : children)
        if (auto k = w.lock()) kids.push_back(std::move(k));
      children.clear();
    }
    for (auto& k : kids) k->CancelTree();
  }
};

namespace {

bool MakeWakePipe(int fds[2]) {
#ifdef __linux__
  return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
#else
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    fcntl(fds[i], F_SETFL, O_NONBLOCK);
  }
  return true;
#endif
}

}  // namespace

Context Context::Background() {
  // Never destroyed: a signal watcher may still cancel contexts while the
  // process runs its exit handlers.
  static const std::shared_ptr<State>* const kBackground = [] {
    auto state = std::make_shared<State>();
    state->background = true;
    return new std::shared_ptr<State>(std::move(state));
  }();
  return Context(*kBackground);
}

Context Context::Derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  int fds[2];
  if (MakeWakePipe(fds)) {
    child->wake_read = fds[0];
    child->wake_write = fds[1];
  }
  // Held from the check of `cancelled` through registration: a concurrent cancel either finds the
  // child in the list or has already set the flag copied here.
  std::lock_guard lock(state_->mu);
  child->deadline = state_->deadline;
  // The earlier deadline wins, so a child can shorten its parent's time but not extend it.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  if (state_->cancelled) {
    child->cancelled = true;
    if (child->wake_write >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = write(child->wake_write, &b, 1);
    }
  } else if (!state_->background) {
    // Drop registrations of children that are gone, so that long runs with
    // many short-lived derived contexts do not grow the list.
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(child);
  }
  return Context(std::move(child));
}

Context Context::WithCancel() const { return Derive(std::nullopt); }

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return Derive(Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

void Context::Cancel() const {
  if (state_->background) return;
  state_->CancelTree();
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  // Tested first, so a context both cancelled and expired reports the cancel.
  if (state_->cancelled) return Error("context canceled");
  if (state_->deadline && Clock::now() >= *state_->deadline)
    return Error("context deadline exceeded");
  return std::nullopt;
}

int Context::WakeFd() const { return state_->wake_read; }

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

int Context::PollTimeoutMs() const {
  auto d = Deadline();
  if (!d) return -1;
  auto left = *d - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up keeps a poll loop from spinning on 0 just before the deadline: 0.2 ms left gives
  // 1.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // The cap, about 12 days, keeps the value within an int.
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace base
