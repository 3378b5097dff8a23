// Which nodes of a DAG `--resume` may take from the journal instead of
// running them again. Pure: the caller reads the journal and the branches.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dag/dag.h"
#include "dag/graph.h"
#include "journal/journal.h"
#include "model/model.h"

namespace journal {

// Branch name → commit, as a repository or its remote has them.
using Heads = std::map<std::string, std::string>;

struct ReuseVerdict {
  bool reused = false;
  std::string reason;  // why it runs again, when it does
};

// One verdict per node, in document order. A node is reused when the
// journal shows it done or empty for the same definition, every parent is
// reused and was the start of its recorded run, and (in a repository) both
// the remote still points at the commit it pushed and its local branch too
// (or is gone: run setup brings it back from origin).
// Everything else runs again, and so does everything below it.
std::vector<ReuseVerdict> DecideReuse(const dag::DAG& d, const dag::Graph& graph,
                                      const model::Options& opts, const Journal& journal,
                                      const Heads& local, const Heads& remote);

// The result a reused node reports: its journaled outcome.
model::Result ReusedResult(const dag::Node& node, const model::Options& opts,
                           const JournalEntry& entry);

}  // namespace journal
