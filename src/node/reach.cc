/*
 * Finds a linked worktree's git folders from its .git file and lists the paths its turns may
 * write. WorktreePlaces checks that file's text before ImplementerReach turns the result into a
 * list, so a .git file of another shape yields an error and no paths.
 */
#include "node/reach.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/path.h"
#include "base/strings.h"
#include "fsx/workdir.h"
#include "node/executor.h"

namespace node {

namespace {

constexpr size_t kGitFileMax = 4096;
constexpr std::string_view kGitDirPrefix = "gitdir: ";

// lstat does not follow a link in the last part, so a link to a folder is refused.
bool IsDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Result<gitx::GuardedPlaces> WorktreePlaces(const std::string& worktree) {
  const fsx::WorkDir dir = TRY(fsx::WorkDir::Open(worktree));
  const std::string text = TRY(dir.ReadFile(".git", kGitFileMax));
  std::string_view line = base::TrimUnicodeSpace(text);
  auto refuse = [&worktree](std::string_view why) {
    return base::Fail(base::Error::Format("worktree {}: {}", worktree, why));
  };
  if (!line.starts_with(kGitDirPrefix)) return refuse(".git names no git folder");
  line.remove_prefix(kGitDirPrefix.size());
  const std::string admin(line);
  const std::filesystem::path path(admin);
  // A path that CleanPath would change is refused, so the parent names taken from it can be relied
  // on.
  if (!path.is_absolute() || base::CleanPath(admin) != admin ||
      path.parent_path().filename() != "worktrees")
    return refuse(".git names no worktree folder of the repository");
  // For /r/.git/worktrees/a the common folder is /r/.git.
  const std::string common = path.parent_path().parent_path().string();
  if (!IsDir(admin) || !IsDir(common + "/objects"))
    return refuse(".git names no worktree folder of the repository");
  return gitx::GuardedPlaces{.common = common, .admin = admin, .worktree = worktree};
}

std::vector<std::string> ImplementerReach(const gitx::GuardedPlaces& places) {
  return {places.worktree, places.admin, places.common + "/objects"};
}

std::vector<std::string> ReviewerReach(const std::string& cwd) {
  return {base::JoinPath(cwd, kVerdictDir)};
}

}  // namespace node
