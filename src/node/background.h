// Work a node hands off so that it does not stand on the run's critical
// path: parking or removing its worktree once its result is known. The run
// waits for all of it before it ends.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace node {

class BackgroundWork {
 public:
  BackgroundWork() = default;
  BackgroundWork(const BackgroundWork&) = delete;
  BackgroundWork& operator=(const BackgroundWork&) = delete;
  ~BackgroundWork() { Drain(); }

  // Runs `task` on a thread of its own.
  void Post(std::function<void()> task);
  // Returns once every task posted so far has ended.
  void Drain();

 private:
  std::mutex mu_;
  std::vector<std::thread> running_;
};

}  // namespace node
