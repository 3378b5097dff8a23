// Runs a cleanup once when the scope ends, by any way out.
#pragma once

#include <utility>

namespace node {

template <typename F>
class onExit {
 public:
  explicit onExit(F fn) : fn_(std::move(fn)) {}
  ~onExit() { fn_(); }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  F fn_;
};

}  // namespace node
