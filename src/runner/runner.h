// runner/ — a run from its source to its results: the DAG resolved, the run set
// up, its nodes run.
//
// From a source to a finished run: resolving the DAG (a file, an inline
// document, or a goal the planner turns into one) and setting the run up.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/output.h"
#include "base/redact.h"
#include "dag/dag.h"
#include "events/sink.h"
#include "model/model.h"

namespace runner {

// Where a run's DAG comes from.
struct GoalSource {
  std::string goal;  // handed to the planner; may be empty
};
struct DagFileSource {
  std::string path;  // relative to the worker's folder
};
struct InlineDagSource {
  std::string document;  // the DAG document's JSON text
};
// A requested source that could not be decoded. Its error is reported where
// the DAG would be resolved, after the checks and the lock that come first,
// as a source that fails to resolve would be.
struct UnusableSource {
  base::Error error;
};
using Source = std::variant<GoalSource, DagFileSource, InlineDagSource, UnusableSource>;

struct Config {
  std::string NodeBin;
  std::string AgentRunnerScript;
  std::string ModelWorker;
  std::string ModelReviewer;
  // What a launcher template's "{}" stands for: this program's `worker node`.
  std::vector<std::string> node_command = {};
  // The secrets masked in what the run writes out: streamed agent output
  // before it is cut into pieces, and the journal. nullptr: none.
  const base::Redactor* secrets = nullptr;
  // Where the resolved DAG is written as a document to read, edit and run
  // with --dag (a goal's plan, above all); empty: nowhere.
  std::string plan_out = {};
};

// Resolves against the repository root of opts.Repo (git is required).
base::Result<dag::DAG> ResolveDag(const base::Context& ctx, const model::Options& opts,
                                  const Source& src, const Config& cfg, base::Output& logw);
base::Result<dag::DAG> resolveDagRoot(const base::Context& ctx, const model::Options& opts,
                                      const std::string& root, const Source& src,
                                      const Config& cfg, base::Output& logw);
base::Result<dag::DAG> resolveGoalDag(const base::Context& ctx, const model::Options& opts,
                                      const std::string& root, const std::string& goal,
                                      const Config& cfg, base::Output& logw);

// The base a run forks from when none was named (an empty opts.Base):
// origin's default branch as the repository knows it without fetching
// (origin/HEAD, set by a clone: e.g. origin/master), else kFallbackBase.
// A base that was named is kept.
inline constexpr char kFallbackBase[] = "origin/main";
base::Status SettleBase(const base::Context& ctx, const std::string& root, model::Options& opts);

// Refuses a base or branch prefix that git could misread or that is no
// valid ref name; whether the base exists is not asked.
base::Status CheckRefNames(const base::Context& ctx, const std::string& root,
                           const model::Options& opts);

// A whole run, holding the repository's run lock throughout. Errors, before
// any node runs, when the run cannot be set up: the base or branch prefix is
// refused, the lock is held by another run, the DAG cannot be resolved, the
// repository has no origin or the base names no commit. Otherwise returns
// every node's result, as the scheduler recorded them.
base::Result<std::vector<model::Result>> Execute(const base::Context& ctx, model::Options opts,
                                                 const Source& src, const Config& cfg,
                                                 events::Sink& sink, base::Output& logw);

}  // namespace runner
