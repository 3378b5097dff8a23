// Runs a cleanup once when the scope ends, by any way out.
#pragma once

#include <utility>

namespace base {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() { fn_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F fn_;
};

}  // namespace base
