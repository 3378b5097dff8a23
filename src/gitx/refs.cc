#include "gitx/refs.h"

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "gitx/git.h"

namespace gitx {

namespace {

// check-ref-format has no end-of-options marker: a leading "-" is refused
// before it gets there.
bool ValidRefName(const base::Context& ctx, const std::string& root, const std::string& name,
                  bool branch) {
  if (name.empty() || name.front() == '-') return false;
  Args args = {"check-ref-format", branch ? "--branch" : "--allow-onelevel", name};
  return Run(ctx, root, args).has_value();
}

std::vector<std::string> remotes(const base::Context& ctx, const std::string& root) {
  auto listed = Run(ctx, root, {"remote"});
  if (!listed || listed->empty()) return {};
  return base::Split(*listed, '\n');
}

bool NamesCommit(const base::Context& ctx, const std::string& root, const std::string& ref) {
  return Run(ctx, root, {"rev-parse", "--verify", "--quiet", kEndOfOptions, ref + "^{commit}"})
      .has_value();
}

}  // namespace

base::Status CheckBranchPrefix(const base::Context& ctx, const std::string& root,
                               const std::string& prefix) {
  if (prefix.starts_with('-'))
    return base::Fail(base::Error::Format(
        "invalid branch prefix {}: a branch name may not begin with \"-\"", base::Quote(prefix)));
  // Node ids are lower-case letters, digits and "-", never first: any one
  // stands for all of them.
  if (!ValidRefName(ctx, root, prefix + "x", true))
    return base::Fail(base::Error::Format("invalid branch prefix {}: {} is no valid branch name",
                                          base::Quote(prefix), base::Quote(prefix + "<id>")));
  return {};
}

base::Result<std::string> BaseRemote(const base::Context& ctx, const std::string& root,
                                     const std::string& base) {
  if (base.starts_with('-'))
    return base::Fail(base::Error::Format("invalid base {}: a ref name may not begin with \"-\"",
                                          base::Quote(base)));
  if (!ValidRefName(ctx, root, base, false))
    return base::Fail(
        base::Error::Format("invalid base {}: not a valid ref name", base::Quote(base)));
  const size_t slash = base.find('/');
  const std::string remote = base.substr(0, slash);
  const std::vector<std::string> known = remotes(ctx, root);
  if (std::ranges::find(known, remote) != known.end()) return remote;
  if (slash == std::string::npos || NamesCommit(ctx, root, base)) return std::string();
  return base::Fail(base::Error::Format(
      "invalid base {}: {} is no remote of this repository (remotes: {})", base::Quote(base),
      base::Quote(remote), known.empty() ? "none" : base::Join(known, ", ")));
}

base::Result<std::string> CommonDir(const base::Context& ctx, const std::string& root) {
  std::string dir = TRY(Run(ctx, root, {"rev-parse", "--git-common-dir"}));
  // Relative to the folder git ran in.
  if (!dir.starts_with('/')) dir = base::JoinPath(root, dir);
  return base::CleanPath(dir);
}

}  // namespace gitx
