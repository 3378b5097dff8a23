/*
 * Runs each posted task on its own thread and joins them batch by batch.
 */
#include "node/background.h"

namespace node {

void BackgroundWork::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  running_.emplace_back(std::move(task));
}

void BackgroundWork::Drain() {
  for (;;) {
    std::vector<std::thread> ending;
    {
      // Not held while joining, or a task that posts would deadlock.
      std::lock_guard lock(mu_);
      ending.swap(running_);
    }
    if (ending.empty()) return;
    for (std::thread& t : ending) t.join();
  }
}

}  // namespace node
