// What a run keeps of earlier runs and learns from them before its first
// node starts: the journal, the branches as they stand, which nodes a
// resumed run reuses, and which of origin's branches it may replace.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "base/redact.h"
#include "dag/dag.h"
#include "journal/journal.h"
#include "journal/reuse.h"
#include "model/model.h"
#include "scheduler/scheduler.h"

namespace journal {

struct Branches {
  Heads local;   // refs/heads
  Heads origin;  // origin's, as the start of the run fetched them
  Heads owned;   // the tips the worker last gave its branches (gitx/owned.h)
};
// One for-each-ref over the local branches, the worker's marks on them and
// origin's remote-tracking branches; when the run fetched another remote, origin is asked directly.
base::Result<Branches> ReadBranches(const base::Context& ctx, const std::string& root,
                                    bool origin_fetched);

struct RerunPlan {
  scheduler::Reused reused;            // parents before children
  std::vector<ReuseVerdict> verdicts;  // per node, document order
  std::set<std::string> replaceable;   // origin branches rerun nodes may replace
};
// With opts.Resume: which nodes are reused, and which rerun nodes may
// replace the branch an earlier run of theirs pushed. Without it: nothing.
RerunPlan PlanRerun(const dag::DAG& d, const dag::Graph& graph, const model::Options& opts,
                    const Journal& journal, const Branches& branches);

// The listing of a dry run with --resume: one line per node.
std::string ResumeListing(const dag::DAG& d, const std::vector<ReuseVerdict>& verdicts);
// The same for the repository or folder of `opts`, reading what a run would
// read but changing nothing (origin is asked, not fetched).
base::Result<std::string> ResumePreview(const base::Context& ctx, model::Options opts,
                                        const dag::DAG& d);

// The expected duration of each node (document order) from the journal's
// last runs of it, for the plan to weigh chains by (scheduler/plan.h): a
// node never timed counts as the average of those that were. Empty when
// no node was timed: chains are then weighed by node counts.
std::vector<double> ChainWeights(const dag::DAG& d, const model::Options& opts,
                                 const Journal& journal);

// Records each node's outcome in the journal as the run goes (called from
// node threads) and saves it after each.
class JournalRecorder {
 public:
  // Errors are recorded with what `secrets` (when given) finds masked, as
  // the run's output shows them.
  JournalRecorder(Journal& journal, const dag::DAG& d, const dag::Graph& graph,
                  const model::Options& opts, const base::Redactor* secrets = nullptr);
  // Puts the node's outcome in the journal and saves it; an error when the
  // journal cannot be saved (the run should not go on without its record).
  // `took`: how long the node ran, kept as the weight of its chain in the
  // next run's order (0: keep what an earlier run measured).
  base::Status Record(const dag::Node& node, const base::Result<model::Result>& outcome,
                      int64_t took_ms = 0);

 private:
  std::mutex mu_;
  Journal& journal_;
  const dag::DAG& dag_;
  const dag::Graph& graph_;
  const model::Options& opts_;
  const base::Redactor* secrets_;
};

}  // namespace journal
