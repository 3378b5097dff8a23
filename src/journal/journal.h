// journal/ — what runs leave for later runs: the state folder and its lock, the
// journal, and the rules for reusing nodes and replacing branches.
//
// The run journal: what each node's last run left behind, kept per
// repository so that a later run can reuse finished nodes instead of paying
// for their agent turns again.
//
// One JSON file, rewritten whole after every node: written to a temporary
// file beside it, flushed to disk and renamed over it, so a worker killed at
// any moment leaves either the old journal or the new one, never a torn one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dag/dag.h"
#include "model/model.h"

namespace journal {

// The journal's file name in a run's state folder.
inline constexpr char kJournalFile[] = "journal.json";

struct JournalEntry {
  std::string definition;                 // DefinitionHash of the node as it ran
  std::vector<std::string> started_from;  // commits of the parents it started from, in order
  std::string Status;                    // the status it ended with, as on the wire
  std::string commit;                    // the commit it pushed (done nodes in a repository)
  std::optional<std::string> PR;
  std::string Error;
  // What its agent turns used, when they reported it: a later run with a
  // budget counts it as spent.
  std::optional<model::Usage> usage = {};
  int64_t duration_ms = 0;  // how long the node's last run took; 0: not known
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

class Journal {
 public:
  // The journal at `path`; a missing file is an empty journal, and so is
  // text that is no journal (it only ever costs a rerun). A file that cannot
  // be read (a link, a folder, no permission) is an error: taken for an
  // empty journal, it would be overwritten.
  static base::Result<Journal> Load(const std::string& path);

  const JournalEntry* Find(const std::string& key) const;
  void Put(const std::string& key, JournalEntry entry);
  // Replaces the file atomically.
  base::Status Save() const;

  const std::string& path() const { return path_; }
  const std::map<std::string, JournalEntry>& Entries() const { return entries_; }

  std::string Encode() const;
  static std::map<std::string, JournalEntry> Decode(std::string_view text);

 private:
  std::string path_;
  std::map<std::string, JournalEntry> entries_;
};

// The key of a node in the journal: its branch in a repository, its id in
// place (where there are no branches).
std::string JournalKey(const model::Options& opts, const dag::Node& node);

// A digest of everything of a node that shapes its work: the node itself
// (id, title, prompt, agent, dependencies, gate, retries, pull request) and
// the run options that reach it (base, branch prefix, trust, pull requests).
std::string DefinitionHash(const dag::Node& node, const model::Options& opts);

}  // namespace journal
