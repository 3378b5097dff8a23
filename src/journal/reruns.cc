#include "journal/reruns.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"
#include "gitx/git.h"
#include "gitx/owned.h"
#include "gitx/refs.h"
#include "journal/state.h"

namespace journal {

namespace {

constexpr std::string_view kLocalPrefix = "refs/heads/";
constexpr std::string_view kOriginPrefix = "refs/remotes/origin/";

// "<sha> <ref>" lines into the two maps.
void ReadRefLines(const std::string& text, Branches& out) {
  for (const std::string& line : base::Split(text, '\n')) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string sha = line.substr(0, sp);
    std::string_view ref = std::string_view(line).substr(sp + 1);
    if (ref.starts_with(kLocalPrefix)) {
      out.local[std::string(ref.substr(kLocalPrefix.size()))] = sha;
    } else if (ref.starts_with(gitx::kOwnedRefPrefix)) {
      out.owned[std::string(ref.substr(gitx::kOwnedRefPrefix.size()))] = sha;
    } else if (ref.starts_with(kOriginPrefix) && ref != "refs/remotes/origin/HEAD") {
      out.origin[std::string(ref.substr(kOriginPrefix.size()))] = sha;
    }
  }
}

}  // namespace

base::Result<Branches> ReadBranches(const base::Context& ctx, const std::string& root,
                                    bool origin_fetched) {
  Branches out;
  std::string refs =
      TRY(gitx::Run(ctx, root,
                    {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/",
                     std::string(gitx::kOwnedRefPrefix), "refs/remotes/origin/"}));
  ReadRefLines(refs, out);
  if (!origin_fetched) {
    // The run fetched another remote; origin's tracking refs may be stale.
    out.origin.clear();
    std::string listed = TRY(gitx::Run(ctx, root, {"ls-remote", "--heads", "origin"}));
    for (const std::string& line : base::Split(listed, '\n')) {
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string_view ref = std::string_view(line).substr(tab + 1);
      if (ref.starts_with(kLocalPrefix))
        out.origin[std::string(ref.substr(kLocalPrefix.size()))] = line.substr(0, tab);
    }
  }
  return out;
}

RerunPlan PlanRerun(const dag::DAG& d, const dag::Graph& graph, const model::Options& opts,
                    const Journal& journal, const Branches& branches) {
  RerunPlan plan;
  if (!opts.Resume) return plan;
  plan.verdicts = DecideReuse(d, graph, opts, journal, branches.local, branches.origin);
  for (size_t i : graph.TopologicalOrder()) {
    const dag::Node& node = d.Nodes[i];
    const std::string key = JournalKey(opts, node);
    const JournalEntry* e = journal.Find(key);
    if (plan.verdicts[i].reused) {
      plan.reused.emplace_back(i, ReusedResult(node, opts, *e));
      continue;
    }
    // A node that runs again may replace the branch an earlier run of it
    // pushed, and only while origin still holds exactly that: the commit the
    // journal recorded, or the worker's own last commit on the branch (a run
    // stopped between its push and its record).
    if (opts.InPlace) continue;
    auto on = branches.origin.find(key);
    if (on == branches.origin.end()) continue;
    auto mark = branches.owned.find(key);
    if ((e && !e->commit.empty() && on->second == e->commit) ||
        (mark != branches.owned.end() && on->second == mark->second))
      plan.replaceable.insert(key);
  }
  return plan;
}

std::string ResumeListing(const dag::DAG& d, const std::vector<ReuseVerdict>& verdicts) {
  std::string out;
  size_t reused = 0;
  for (size_t i = 0; i < d.Nodes.size(); ++i) {
    if (verdicts[i].reused) {
      ++reused;
      out += fmt::format("  • {} — reused\n", d.Nodes[i].ID);
    } else {
      out += fmt::format("  • {} — runs: {}\n", d.Nodes[i].ID, verdicts[i].reason);
    }
  }
  return fmt::format("resume: {} of {} node(s) reused\n", reused, d.Nodes.size()) + out;
}

JournalRecorder::JournalRecorder(Journal& journal, const dag::DAG& d, const dag::Graph& graph,
                                 const model::Options& opts, const base::Redactor* secrets)
    : journal_(journal), dag_(d), graph_(graph), opts_(opts), secrets_(secrets) {}

base::Result<std::string> ResumePreview(const base::Context& ctx, model::Options opts,
                                        const dag::DAG& d) {
  std::string root;
  Branches branches;
  if (auto top = gitx::RepoRoot(ctx, opts.Repo)) {
    root = *top;
    opts.InPlace = false;
    // Without origin there is no one to ask: what the repository
    // remembers of it is all there is.
    const bool has_origin = TRY(gitx::HasRemote(ctx, root, "origin"));
    branches = TRY(ReadBranches(ctx, root, /*origin_fetched=*/!has_origin));
  } else {
    root = base::AbsOr(opts.Repo);
    opts.InPlace = true;
  }
  Journal journal = TRY(Journal::Load(TRY(StateDir(ctx, root, opts.InPlace)) + "/" + kJournalFile));
  const dag::Graph graph(d);
  return ResumeListing(d, DecideReuse(d, graph, opts, journal, branches.local, branches.origin));
}

std::vector<double> ChainWeights(const dag::DAG& d, const model::Options& opts,
                                 const Journal& journal) {
  std::vector<double> weights(d.Nodes.size(), 0);
  double timed = 0;
  size_t count = 0;
  for (size_t i = 0; i < d.Nodes.size(); ++i) {
    const JournalEntry* e = journal.Find(JournalKey(opts, d.Nodes[i]));
    if (!e || e->duration_ms <= 0) continue;
    weights[i] = static_cast<double>(e->duration_ms);
    timed += weights[i];
    ++count;
  }
  if (count == 0) return {};
  for (double& w : weights)
    if (w == 0) w = timed / static_cast<double>(count);
  return weights;
}

base::Status JournalRecorder::Record(const dag::Node& node,
                                     const base::Result<model::Result>& outcome, int64_t took_ms) {
  std::lock_guard lock(mu_);
  const std::string key = JournalKey(opts_, node);
  const JournalEntry* before = journal_.Find(key);
  const bool passed = outcome && model::Passed(outcome->Status);
  // In a repository, a node that did not pass this time keeps the record of
  // the run that finished it: a turn that started replaced its local branch,
  // which alone rules the old record out, and one that failed before that (a
  // branch it may not replace, say) left that work standing, which --resume
  // can then still use. In place, files changed either way: the failure is
  // recorded.
  if (!passed && !opts_.InPlace && before &&
      before->Status != model::StatusText(model::Status::kFailed) &&
      before->Status != model::StatusText(model::Status::kVerifyFailed))
    return {};

  JournalEntry e;
  e.definition = DefinitionHash(node, opts_);
  const std::optional<size_t> at = graph_.Find(node.ID);
  for (size_t parent : at ? graph_.Parents(*at) : std::vector<size_t>{}) {
    const JournalEntry* pe = journal_.Find(JournalKey(opts_, dag_.Nodes[parent]));
    if (pe && pe->Status == model::StatusText(model::Status::kDone))
      e.started_from.push_back(pe->commit);
  }
  if (outcome) {
    e.Status = std::string(model::StatusText(outcome->Status));
    e.commit = outcome->commit;
    e.PR = outcome->PR;
    e.Error = outcome->Error;
    e.usage = outcome->usage;
  } else {
    e.Status = std::string(model::StatusText(model::Status::kFailed));
    e.Error = outcome.error().Message();
  }
  // A failed gate's output, an agent's words: what the journal keeps on
  // disk is masked as the run's output is.
  if (secrets_) e.Error = secrets_->Mask(e.Error, base::Redactor::Format::kText);
  // A node that pushed nothing this time leaves origin's branch as an earlier
  // run of it pushed it: that is still what a later rerun may replace.
  if (e.commit.empty() && before) {
    e.commit = before->commit;
    if (!e.PR) e.PR = before->PR;
  }
  e.duration_ms = took_ms > 0 ? took_ms : before ? before->duration_ms : 0;
  journal_.Put(key, std::move(e));
  if (auto saved = journal_.Save(); !saved)
    return base::Fail(base::Error::Wrap("the run journal cannot be saved: ", saved.error()));
  return {};
}

}  // namespace journal
