// What an agent turn or gate command must leave as it was in a repository:
// the parts of git's common folder that decide what the worker's own git
// commands run and read, and the worktree's link to them. The sandbox keeps
// a turn from writing them; where there is none, comparing a fingerprint
// taken before with one taken after is how a change is caught, before
// anything is committed or pushed. No git process is started: the files are
// read directly, without following links.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace gitx {

// What is looked at; each part may be empty, and is then left out.
struct GuardedPlaces {
  std::string common = {};    // git's common folder ("<repo>/.git")
  std::string admin = {};     // the worktree's own folder under common/worktrees
  std::string worktree = {};  // the worktree
  // The branches the run's nodes may mark as their own while it runs: their
  // ownership marks are left out, every other one is guarded. nullopt
  // (a node that does not know the rest of its run): every mark is left out.
  std::optional<std::set<std::string>> run_branches = std::nullopt;
};

// One hash per guarded file, by its path relative to the common folder (or
// "<worktree>/.git"): config, hooks/*, info/*, the replace refs and the
// worker's refs other than ownership marks (loose and packed), and the
// worktree's HEAD, commondir, gitdir and .git file; and the ownership marks
// of other branches than the run's. In config, the branch
// sections are left out: other nodes of the run record their upstreams
// there while this one works.
using Fingerprint = std::map<std::string, uint64_t>;

Fingerprint TakeFingerprint(const GuardedPlaces& places);

// A fingerprint with what it was taken of, for a later one to be compared.
struct Snapshot {
  GuardedPlaces places;
  Fingerprint fingerprint;
};

// The names whose hash differs, or that are only in one of the two.
std::vector<std::string> FingerprintChanges(const Fingerprint& before, const Fingerprint& after);

}  // namespace gitx
