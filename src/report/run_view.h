// A run as its event stream tells it, gathered for the report: the graph,
// each node's progress and outcome. Works on any prefix of a stream (a run
// still going, or one that was cancelled) and skips lines it cannot read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/redact.h"

namespace report {

// One stretch of a node's life: from a node-state event to the next one.
struct Phase {
  std::string state;  // "running", "implementing", "verifying", or a status
  int64_t attempt = -1;
  int64_t start_ms = 0;  // milliseconds since the epoch
};

// One note on what a node's agent was doing ("editing src/app.ts"), when.
struct Mark {
  int64_t at_ms = 0;
  std::string note;
};

struct NodeView {
  std::string ID;
  std::string Title;
  std::vector<std::string> DependsOn;
  bool Verify = false;
  int64_t Retries = 0;
  std::string Status;  // the result's status; empty while it has none
  std::string Branch;
  std::string PR;
  std::string Error;
  std::string root;  // for a skipped node: the node whose failure it follows
  bool reused = false;
  std::vector<Phase> phases;
  int64_t end_ms = 0;                // when its result came; 0 while it has none
  std::string output;                // the tail of what its agent said
  bool output_cut = false;           // older output was dropped
  std::vector<std::string> Changed;  // "added: path", ... (in place)
  std::vector<Mark> marks;           // the latest kMarksKept activity notes, in order
  // The first line of each failed gate's feedback, by attempt.
  std::map<int64_t, std::string> gate_feedback;

  // The number of implementing turns it started.
  int64_t Attempts() const;
  // Its status, or its latest state while it has no result ("pending"
  // before it started).
  std::string Shown() const;
};

struct RunView {
  std::vector<NodeView> Nodes;  // document order, then in order of appearance
  std::string Repo;
  std::string Base;
  int64_t start_ms = 0;
  int64_t last_ms = 0;  // the latest stamp seen
  bool finished = false;
  std::string RunError;
  size_t bad_lines = 0;
  size_t events = 0;  // lines that were events of a run

  // Whether every node passed in a run that ended without a run error.
  bool AllPassed() const;

  NodeView* Find(std::string_view id);
  // The node with this id, added at the end when it is new.
  NodeView& Get(const std::string& id);

 private:
  std::unordered_map<std::string, size_t> index_;
};

// The tail of a node's output kept per node, so that a run whose agents
// talked for hours still makes a page a browser opens.
inline constexpr size_t kOutputKept = 16 * 1024;
// The activity notes kept per node for the timeline: the latest ones.
inline constexpr size_t kMarksKept = 200;

// Reads NDJSON events line by line.
class RunReader {
 public:
  // With `secrets`, the text of the view comes out masked, as the worker's
  // own output is: the events may come from anywhere, unmasked.
  explicit RunReader(const base::Redactor* secrets = nullptr) : secrets_(secrets) {}
  void Line(std::string_view line);
  RunView Take();

 private:
  const base::Redactor* secrets_;
  RunView view_;
};

// "2025-03-04T05:06:07.089Z" as milliseconds since the epoch; nullopt when
// the text has another shape.
std::optional<int64_t> ParseStamp(std::string_view s);

}  // namespace report
