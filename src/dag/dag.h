// dag/ — the task graph: reading, normalising and checking a DAG document.
//
// The task graph: the DAG document, its normalised form and its checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace dag {

// A node's verification gate; at least one of Command and Reviewer is set.
struct Verify {
  std::string Command;   // shell command run in the node's folder
  std::string Reviewer;  // what "pass" means, for the reviewer agent
  int64_t TimeoutMs = 600000;
  friend bool operator==(const Verify&, const Verify&) = default;
};

struct Node {
  std::string ID;
  std::string Title;
  std::string Prompt;
  std::vector<std::string> DependsOn;
  std::optional<::dag::Verify> Verify;
  int64_t Retries = 0;
  std::optional<bool> PR;
  std::string Agent;
  std::string Model;  // the implementing agent's model; empty: the run's worker model
  // What the node's turns may cost in all, in US dollars; once spent, no
  // further attempt starts. Absent: no limit of its own.
  std::optional<double> max_cost_usd;
  friend bool operator==(const Node&, const Node&) = default;
};

// What each new worktree of a run gets before its first agent turn, beyond
// the branch's files (dag/worktree.h).
struct WorktreePrep {
  // Paths of the main checkout (ignored files or folders), relative to it:
  // linked into the worktree, for what nodes read and do not change
  // (dependencies); copied into it (a clone where the filesystem offers
  // one), for what nodes may change (.env).
  std::vector<std::string> link = {};
  std::vector<std::string> copy = {};
  // A shell command run once in each new worktree, after the links and
  // copies; empty: none.
  std::string setup = {};
  int64_t setup_timeout_ms = 600000;
  // Files of the worktree the setup depends on: a pooled worktree whose
  // files of these names are unchanged is not set up again.
  std::vector<std::string> setup_key = {};
  bool Empty() const { return link.empty() && copy.empty() && setup.empty(); }
  friend bool operator==(const WorktreePrep&, const WorktreePrep&) = default;
};

struct DAG {
  std::vector<Node> Nodes;
  WorktreePrep worktree = {};  // the document's "worktree" object
  // Keys of nodes and gates that the document has and no node reads, each
  // with the known key closest to it; the callers that talk to a person
  // print them.
  std::vector<std::string> warnings = {};
};

// The id pattern's text, as error messages show it.
inline constexpr std::string_view kIDPattern = "^[a-z0-9][a-z0-9-]*$";
// Whether the whole of `id` matches kIDPattern (checked by hand: it runs
// once per node of documents with a million of them).
bool ValidID(std::string_view id);

// Decodes and normalises a document: "invalid DAG JSON: %w" on failure,
// wrapping the reader's description or the member of the wrong type.
base::Result<DAG> Parse(std::string_view data);
// The nodes of an already decoded list, normalised as the "nodes" member of
// a document would be, with the same errors; null is an empty list.
base::Result<DAG> FromNodeList(nlohmann::json list);
// Ids, duplicates, self and unknown dependencies, cycles: the first problem
// in document order. Linear, and without recursion however long a chain.
base::Status Validate(const DAG& d);
// Parse, then Validate; the first error is returned unchanged.
base::Result<DAG> ParseAndValidate(std::string_view data);

}  // namespace dag
