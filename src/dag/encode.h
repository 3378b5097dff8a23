// A normalised node written back as a document node, for programs that hand
// a node on to another one (a node run on another machine).
#pragma once

#include "base/json.h"
#include "dag/dag.h"

namespace dag {

// The node with every member it has, in the document's keys; reading the
// result back (FromNodeList) gives the same node.
base::json::Value EncodeNode(const Node& n);

// The "worktree" object as a document has it (dag/worktree.h reads it back).
base::json::Value EncodeWorktreePrep(const WorktreePrep& p);

// The whole DAG as a document a person reads and edits (indented, a line
// feed at the end); Parse reads it back to the same nodes and settings.
std::string EncodeDocument(const DAG& d);

}  // namespace dag
