/*
 * Turns a run's source into a DAG, or into the error that explains why there is none. A visitor
 * picks the path: a file is read and parsed, an inline document is parsed as it stands, and a goal
 * goes to the planner process, whose output lines are gathered by a callback and judged once it
 * has ended. Whatever the path, the DAG is then written out as a plan when the config asks for
 * one, and returned.
 */
#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "agent/runner.h"
#include "base/json.h"
#include "base/output.h"
#include "base/path.h"
#include "dag/encode.h"
#include "gitx/git.h"
#include "node/sandbox.h"
#include "runner/runner.h"

namespace runner {

namespace {

base::Result<std::string> ReadWholeFile(const std::string& path) {
  // Binary mode hands the parser the file's bytes unchanged. An empty file is no error here: it
  // yields an empty string, which the parser then judges.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return base::Fail(fmt::format("read {}: input/output error", path));
  return ss.str();
}

base::Status WritePlan(const std::string& path, const dag::DAG& d, base::Output& logw) {
  if (auto st = base::WriteUserFile(path, dag::EncodeDocument(d)); !st)
    return base::Fail("--plan-out: " + st.error().Message());
  logw.Write(
      fmt::format("plan: {} node(s) written to {} — read or edit it, then run it with "
                  "`worker run --dag {}`\n",
                  d.Nodes.size(), path, path));
  return {};
}

}  // namespace

base::Result<dag::DAG> ResolveDag(const base::Context& ctx, const model::Options& opts,
                                  const Source& src, const Config& cfg, base::Output& logw) {
  std::string root = TRY(gitx::RepoRoot(ctx, opts.Repo));
  return resolveDagRoot(ctx, opts, root, src, cfg, logw);
}

// Takes the root as given and asks git nothing, so it also serves a folder that is no repository.
// Only a goal uses the root; a file's path is opened as written, against the process's working
// folder.
base::Result<dag::DAG> resolveDagRoot(const base::Context& ctx, const model::Options& opts,
                                      const std::string& root, const Source& src, const Config& cfg,
                                      base::Output& logw) {
  // Holds references only, so it must not outlive the visit below. A new kind of source needs an
  // overload here, or the visit does not compile.
  struct Resolve {
    const base::Context& ctx;
    const model::Options& opts;
    const std::string& root;
    const Config& cfg;
    base::Output& logw;

    base::Result<dag::DAG> operator()(const GoalSource& s) const {
      return resolveGoalDag(ctx, opts, root, s.goal, cfg, logw);
    }
    base::Result<dag::DAG> operator()(const DagFileSource& s) const {
      std::string data = TRY(ReadWholeFile(s.path));
      return dag::ParseAndValidate(data);
    }
    base::Result<dag::DAG> operator()(const InlineDagSource& s) const {
      return dag::ParseAndValidate(s.document);
    }
    base::Result<dag::DAG> operator()(const UnusableSource& s) const { return base::Fail(s.error); }
  };
  dag::DAG d = TRY(std::visit(Resolve{ctx, opts, root, cfg, logw}, src));
  // Reached only with a DAG in hand, so a source that fails leaves no plan file. A failed write
  // fails the whole resolve.
  if (!cfg.plan_out.empty()) TRY(WritePlan(cfg.plan_out, d, logw));
  return d;
}

base::Result<dag::DAG> resolveGoalDag(const base::Context& ctx, const model::Options& opts,
                                      const std::string& root, const std::string& goal,
                                      const Config& cfg, base::Output& logw) {
  agent::Runner client{cfg.NodeBin, cfg.AgentRunnerScript, std::nullopt, &logw, opts.turn_timeout};
  base::json::Object req{
      {"cmd", "plan"},
      {"message", goal},
      {"opts",
       base::json::Object{{"repo", root}, {"base", opts.Base}, {"inheritMcp", opts.InheritMcp}}},
  };
  // The last line of each kind wins.
  std::string plan_error;
  std::optional<nlohmann::json> planned;
  auto onLine = [&](std::string_view line) {
    auto v = base::json::Parse(line);
    // Lines that are not JSON objects with a string "type" are passed over, so stray output cannot
    // fail a plan.
    if (!v || !v->is_object()) return;
    const std::string* type = base::json::StringAt(*v, "type");
    if (!type) return;
    if (*type == "plan-error") {
      // A message that is not a string keeps the earlier error, while an empty one clears it.
      if (const std::string* m = base::json::StringAt(*v, "message")) plan_error = *m;
    } else if (*type == "plan-result") {
      auto it = v->find("dag");
      // Cleared first, so that a later result without a "dag" drops the earlier plan instead of
      // leaving it to win.
      planned.reset();
      if (it != v->end()) planned = std::move(*it);
    }
  };
  logw.Write("planning: the planner agent is turning the goal into a DAG (one agent turn)\n");
  // A planner reads the repository and writes nowhere in it.
  const std::optional<std::vector<std::string>> sandbox = node::RunSandbox(opts);
  if (sandbox) req["sandboxed"] = true;
  base::Status st = client.Forward(ctx, base::json::Value(std::move(req)), onLine, sandbox);
  // The planner's own words come before the exit status, which says less, and before any plan,
  // even when the process exits with 0.
  if (!plan_error.empty()) return base::Fail(plan_error);
  if (!st) return base::Fail(st.error());
  if (planned) {
    // The planner sends a bare list of nodes, not a document, so it is built and validated in two
    // steps; an empty list is refused here.
    dag::DAG d = TRY(dag::FromNodeList(std::move(*planned)));
    TRY(dag::Validate(d));
    return d;
  }
  return base::Fail("planner did not produce a DAG");
}

}  // namespace runner
