// What a person at the terminal sees of a run: a log line as each node ends,
// with a count of the nodes done so far, and a closing summary table. It
// watches the events on their way to the real sink, so the scheduler knows
// nothing of presentation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/output.h"
#include "events/sink.h"

namespace cmd {

class ProgressLog : public events::Sink {
 public:
  // `color` wraps status words in terminal colours. Text from the events
  // is escaped (base::EscapeControls) before it is written to `log`, so
  // `log` itself need not escape: the colours must reach the terminal.
  ProgressLog(events::Sink& inner, base::Output& log, bool color);
  void Emit(events::Event& evt) override;
  // Says, once, that the run is being cancelled and how many nodes that
  // stops ("cancelling — 3 nodes running, 5 not started"); the closing
  // summary then ends with how to go on. Safe from any thread.
  void Cancelling();

 private:
  struct NodeView {
    std::string id;
    std::string status;  // empty until the node has ended
    std::string where;   // PR URL, else branch
    std::string reason;
    int64_t attempts = 0;
    bool reused = false;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::chrono::steady_clock::duration took{};
  };

  void RunStarted(const events::Event& evt);
  void NodeState(const events::Event& evt);
  void NodeResult(const events::Event& evt);
  void RunFinished(const events::Event& evt);
  NodeView& View(const std::string& id);
  std::string Paint(const std::string& status) const;

  events::Sink& inner_;
  base::Output& log_;
  const bool color_;
  std::mutex mu_;
  std::vector<NodeView> nodes_;  // in document order
  std::map<std::string, size_t, std::less<>> index_;
  size_t done_ = 0;  // nodes that ended "done"
  bool cancelling_ = false;
  std::chrono::steady_clock::time_point run_start_ = std::chrono::steady_clock::now();
};

// Whether stderr gets colours: a terminal, and NO_COLOR unset or empty.
bool StderrWantsColor();

// "usage: 1200 input tokens (1000 cached), 40 output tokens, $0.01\n" from a
// run's usage totals; empty when they hold no figure.
std::string UsageLine(const base::json::Object& usage);

}  // namespace cmd
