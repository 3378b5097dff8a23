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

base::Result<std::vector<std::string>> Remotes(const base::Context& ctx,
                                              const std::string& root) {
  std::string listed = TRY(Run(ctx, root, {"remote"}));
  if (listed.empty()) return std::vector<std::string>{};
  return base::Split(listed, '\n');
}

// git's own rule: a ":" before any "/" makes a URL ("scheme://…") or a
// host:path; anything else is a folder.
bool IsFolder(std::string_view url) {
  const size_t colon = url.find(':');
  const size_t slash = url.find('/');
  return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

// A folder named absolutely, as git in `root` reads it.
std::string FromRoot(const std::string& root, const std::string& url) {
  if (!IsFolder(url)) return url;
  return base::CleanPath(url.starts_with('/') ? url : base::JoinPath(root, url));
}

// Whether the repository sets push URLs of origin's own. (Listed whole: a
// lookup of the one key fails alike when it is missing and when git does.)
base::Result<bool> HasPushUrls(const base::Context& ctx, const std::string& root) {
  const std::string listed = TRY(Run(ctx, root, {"config", "--list", "-z"}));
  for (const std::string& entry : base::Split(listed, '\0'))
    if (entry.starts_with("remote.origin.pushurl\n")) return true;
  return false;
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

base::Status CheckBranchName(const base::Context& ctx, const std::string& root,
                             const std::string& branch) {
  if (!ValidRefName(ctx, root, branch, true))
    return base::Fail(
        base::Error::Format("invalid branch {}: not a valid branch name", base::Quote(branch)));
  return {};
}

base::Status CheckBaseName(const base::Context& ctx, const std::string& root,
                           const std::string& base) {
  if (base.starts_with('-'))
    return base::Fail(base::Error::Format("invalid base {}: a ref name may not begin with \"-\"",
                                          base::Quote(base)));
  if (!ValidRefName(ctx, root, base, false))
    return base::Fail(
        base::Error::Format("invalid base {}: not a valid ref name", base::Quote(base)));
  return {};
}

base::Result<std::string> BaseRemote(const base::Context& ctx, const std::string& root,
                                     const std::string& base) {
  const std::string remote = base.substr(0, base.find('/'));
  if (TRY(HasRemote(ctx, root, remote))) return remote;
  return std::string();
}

base::Status CheckBaseRemote(const base::Context& ctx, const std::string& root,
                             const std::string& base) {
  const size_t slash = base.find('/');
  if (slash == std::string::npos) return {};
  const std::string remote = base.substr(0, slash);
  const std::vector<std::string> known = TRY(Remotes(ctx, root));
  if (std::ranges::find(known, remote) != known.end()) return {};
  return base::Fail(base::Error::Format(
      "invalid base {}: {} is no remote of this repository (remotes: {})", base::Quote(base),
      base::Quote(remote), known.empty() ? "none" : base::Join(known, ", ")));
}

base::Result<bool> HasRemote(const base::Context& ctx, const std::string& root,
                             std::string_view name) {
  const std::vector<std::string> known = TRY(Remotes(ctx, root));
  return std::ranges::find(known, name) != known.end();
}

base::Result<std::optional<std::string>> OriginDefaultBranch(const base::Context& ctx,
                                                             const std::string& root) {
  constexpr std::string_view kRemotes = "refs/remotes/";
  auto target = Run(ctx, root, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"});
  if (!target) {
    if (auto cancelled = ctx.Err()) return base::Fail(std::move(*cancelled));
    return std::nullopt;  // no such ref, or not a symbolic one
  }
  // Anything but a branch of origin itself (the ref is the repository's to
  // set, and may have been set by hand) is no answer.
  std::string_view ref = *target;
  if (!ref.starts_with(kRemotes)) return std::nullopt;
  ref.remove_prefix(kRemotes.size());
  if (!ref.starts_with("origin/") || ref.size() == 7 || ref == "origin/HEAD") return std::nullopt;
  return std::string(ref);
}

bool IsRelativeFolder(std::string_view url) { return IsFolder(url) && !url.starts_with('/'); }

base::Result<std::optional<Origin>> ReadOrigin(const base::Context& ctx, const std::string& root) {
  if (!TRY(HasRemote(ctx, root, "origin"))) return std::nullopt;
  Origin origin;
  origin.url = FromRoot(root, TRY(Run(ctx, root, {"remote", "get-url", "origin"})));
  const std::string pushed =
      TRY(Run(ctx, root, {"remote", "get-url", "--push", "--all", "origin"}));
  const std::vector<std::string> push_urls = base::Split(pushed, '\n');
  const auto relative = std::ranges::find_if(push_urls, IsRelativeFolder);
  if (relative == push_urls.end()) return origin;
  // Push URLs given to git stand in for the remote's URLs, but are only
  // added to push URLs the repository sets itself.
  if (TRY(HasPushUrls(ctx, root)))
    return base::Fail(base::Error::Format(
        "origin's push address {} is a folder named relatively, which git would look for "
        "beside each node's worktree instead — set an absolute one: git remote set-url --push "
        "origin {}",
        base::Quote(*relative), FromRoot(root, *relative)));
  for (const std::string& url : push_urls) origin.push_urls.push_back(FromRoot(root, url));
  return origin;
}

base::Result<std::string> CommonDir(const base::Context& ctx, const std::string& root) {
  std::string dir = TRY(Run(ctx, root, {"rev-parse", "--git-common-dir"}));
  // Relative to the folder git ran in.
  if (!dir.starts_with('/')) dir = base::JoinPath(root, dir);
  return base::CleanPath(dir);
}

}  // namespace gitx
