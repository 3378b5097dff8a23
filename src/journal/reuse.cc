/*
 * Walks the graph parents first and asks, for each node, for a reason to run it again; an empty
 * reason means its journaled outcome stands. Because a child's decision reads the verdicts already
 * written for its parents, one rerun spreads down the graph. For a node that was accepted, its
 * journal entry is then turned into the result the run reports.
 */
#include "journal/reuse.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace journal {

namespace {

// A missing branch comes back as the empty string, so callers test for emptiness.
std::string HeadOf(const Heads& heads, const std::string& branch) {
  auto it = heads.find(branch);
  return it == heads.end() ? "" : it->second;
}

}  // namespace

std::vector<ReuseVerdict> DecideReuse(const dag::DAG& d, const dag::Graph& graph,
                                      const model::Options& opts, const Journal& journal,
                                      const Heads& local, const Heads& remote) {
  std::vector<ReuseVerdict> out(d.Nodes.size());

  auto decide = [&](size_t i) -> std::string {
    const dag::Node& node = d.Nodes[i];
    const std::string key = JournalKey(opts, node);
    const JournalEntry* e = journal.Find(key);
    if (!e) return "no record of an earlier run";
    if (e->definition != DefinitionHash(node, opts)) return "its definition changed";
    const std::optional<model::Status> status = model::ParseStatus(e->Status);
    if (!status || !model::Passed(*status)) return fmt::format("it ended {} last time", e->Status);
    std::vector<std::string> parents;
    for (size_t p : graph.Parents(i)) {
      // This needs the topological walk below: a verdict starts as not reused, so a parent not yet
      // decided would count as one that runs again.
      if (!out[p].reused) return fmt::format("upstream {} runs again", base::Quote(d.Nodes[p].ID));
      // A reused parent passed the entry check above, so pe is not null here. Only done parents
      // add a commit, in graph order, as JournalRecorder::Record does for started_from: with one
      // parent done at c1 and another that passed otherwise, both lists must be {c1}.
      const JournalEntry* pe = journal.Find(JournalKey(opts, d.Nodes[p]));
      if (pe->Status == model::StatusText(model::Status::kDone)) parents.push_back(pe->commit);
    }
    if (!node.DependsOn.empty() && parents != e->started_from)
      return "its parents are not the commits it started from";
    // Only a done node in a repository has a pushed commit to compare with the branches.
    if (opts.InPlace || *status != model::Status::kDone) return "";
    const std::string remote_head = HeadOf(remote, key);
    if (remote_head.empty()) return fmt::format("branch {} is gone from origin", base::Quote(key));
    if (remote_head != e->commit)
      return fmt::format("branch {} on origin moved since it was pushed", base::Quote(key));
    // A local branch that is gone loses nothing (origin has the work, and
    // run setup brings it back); one that moved holds someone's commits.
    if (const std::string local_head = HeadOf(local, key);
        !local_head.empty() && local_head != e->commit)
      return fmt::format("local branch {} is not at the commit it pushed", base::Quote(key));
    return "";
  };

  for (size_t i : graph.TopologicalOrder()) {
    out[i].reason = decide(i);
    out[i].reused = out[i].reason.empty();
  }
  return out;
}

model::Result ReusedResult(const dag::Node& node, const model::Options& opts,
                           const JournalEntry& entry) {
  model::Result r;
  r.Node = node;
  r.Branch = opts.InPlace ? "" : model::NodeBranch(opts.BranchPrefix, node.ID);
  // DecideReuse accepts only a status that parses, so the fallback is not met for a node it
  // reused.
  r.Status = model::ParseStatus(entry.Status).value_or(model::Status::kFailed);
  r.PR = entry.PR;
  r.commit = entry.commit;
  r.usage = entry.usage;
  r.reused = true;
  return r;
}

}  // namespace journal
