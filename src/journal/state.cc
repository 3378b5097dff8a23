#include "journal/state.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>

#include "base/fd.h"
#include "base/names.h"
#include "base/path.h"
#include "base/strings.h"
#include "fsx/workdir.h"
#include "gitx/refs.h"

namespace journal {

namespace {

constexpr char kLockName[] = "run.pid";
// One prefix a line; prefixes are valid ref name parts, which hold no
// line break.
constexpr char kPrefixesName[] = "branch-prefixes";
constexpr size_t kPrefixesMax = 1 << 20;
// How often a waiting run tries the lock again.
constexpr int kRetryMs = 200;

base::Error FsError(std::string_view op, const std::string& path, int err) {
  return base::Error::Format("run lock: {} {}: {}", op, path, base::ErrnoText(err));
}

bool IsSymlinkAt(int dir_fd, const char* name) {
  struct stat st;
  return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens `name` in `dir_fd` with `open`, after removing a symlink found there
// (a link is never followed, and no run holds one).
template <typename OpenFn>
int OpenNoLink(int dir_fd, const char* name, OpenFn open) {
  int fd = open();
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && IsSymlinkAt(dir_fd, name) &&
      unlinkat(dir_fd, name, 0) == 0)
    fd = open();
  return fd;
}

base::Result<int> OpenStateDir(const std::string& state_dir) {
  const std::string parent = base::JoinPath(state_dir, "..");
  const std::string name = std::filesystem::path(state_dir).filename().string();
  base::UniqueFd parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.Get() < 0) return base::Fail(FsError("open", parent, errno));
  if (mkdirat(parent_fd.Get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(FsError("mkdir", state_dir, errno));
  // A link here would send the journal and the lock wherever it points: it
  // is refused, not followed and not removed (someone put it there).
  int fd = openat(parent_fd.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && IsSymlinkAt(parent_fd.Get(), name.c_str()))
    return base::Fail(base::Error::Format(
        "the worker's state folder {} is a symbolic link; remove it (the worker never follows "
        "one there)",
        state_dir));
  if (fd < 0) return base::Fail(FsError("open", state_dir, errno));
  return fd;
}

base::Result<int> OpenLockFile(const std::string& state_dir) {
  base::UniqueFd dir(TRY(OpenStateDir(state_dir)));
  const std::string path = base::JoinPath(state_dir, kLockName);
  base::UniqueFd fd(OpenNoLink(dir.Get(), kLockName, [&] {
    return openat(dir.Get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0644);
  }));
  if (fd.Get() < 0) return base::Fail(FsError("open", path, errno));
  struct stat st;
  if (fstat(fd.Get(), &st) != 0) return base::Fail(FsError("stat", path, errno));
  if (!S_ISREG(st.st_mode))
    return base::Fail(base::Error::Format("run lock: {} is not a regular file", path));
  return fd.Release();
}

// true: taken; false: another holder.
base::Result<bool> TryLock(int fd, const std::string& state_dir) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR)
      return base::Fail(FsError("flock", base::JoinPath(state_dir, kLockName), errno));
  }
}

// The pid the holder wrote, if it has written one yet.
std::optional<long> HolderPid(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  long pid = strtol(buf, &end, 10);
  if (end == buf || pid <= 0) return std::nullopt;
  return pid;
}

std::string HolderText(int fd) {
  auto pid = HolderPid(fd);
  return pid ? fmt::format("another run (pid {})", *pid) : std::string("another run");
}

// Sleeps between tries, waking early when the context ends.
void Pause(const base::Context& ctx) {
  struct pollfd p = {ctx.WakeFd(), POLLIN, 0};
  int timeout = kRetryMs;
  if (int left = ctx.PollTimeoutMs(); left >= 0 && left < timeout) timeout = left;
  (void)poll(&p, p.fd >= 0 ? 1 : 0, timeout);
}

void WritePid(int fd) {
  const std::string text = fmt::format("{}\n", getpid());
  // Best effort: the lock holds without it; a second run then names no pid.
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, text.data(), text.size(), 0);
}

// The state folder's parent (resolved as usual) and a file's path from
// there: nothing is followed through a link below the parent.
struct StateFile {
  fsx::WorkDir parent;
  std::string rel;
};

base::Result<StateFile> OpenStateFile(const std::string& state_dir, std::string_view name) {
  const std::filesystem::path dir = base::CleanPath(state_dir);
  return StateFile{TRY(fsx::WorkDir::Open(dir.parent_path().string())),
                   fmt::format("{}/{}", dir.filename().string(), name)};
}

}  // namespace

base::Result<std::vector<std::string>> BranchPrefixes(const std::string& state_dir) {
  const StateFile file = TRY(OpenStateFile(state_dir, kPrefixesName));
  std::vector<std::string> prefixes;
  if (!TRY(file.parent.Lookup(file.rel))) return prefixes;
  const std::string text = TRY(file.parent.ReadFile(file.rel, kPrefixesMax));
  for (std::string& line : base::Split(text, '\n'))
    if (std::ranges::find(prefixes, line) == prefixes.end() && !line.empty())
      prefixes.push_back(std::move(line));
  return prefixes;
}

base::Status RecordBranchPrefix(const std::string& state_dir, const std::string& prefix) {
  // Without a prefix the worker's branch names are any names: nothing it
  // could tell from the user's branches by the name is recorded.
  if (prefix.empty()) return {};
  std::vector<std::string> prefixes = TRY(BranchPrefixes(state_dir));
  if (std::ranges::find(prefixes, prefix) != prefixes.end()) return {};
  prefixes.push_back(prefix);
  const StateFile file = TRY(OpenStateFile(state_dir, kPrefixesName));
  TRY(file.parent.MakeDir(std::filesystem::path(file.rel).parent_path().string()));
  TRY(file.parent.WriteFile(file.rel, base::Join(prefixes, "\n") + "\n", 0600));
  return {};
}

base::Result<std::string> InPlaceStateDir(const std::string& folder) {
  std::string base;
  if (const char* xdg = getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = getenv("HOME"); home && home[0] == '/') {
    base = base::JoinPath(home, ".local/state");
  } else {
    return base::Fail(base::Error(
        "in place, the worker keeps its state outside the folder, under $XDG_STATE_HOME or "
        "$HOME/.local/state: set one of them"));
  }
  const std::string places = base::JoinPath(base, "worker/in-place");
  TRY(base::EnsureDir(places));
  return base::JoinPath(places, fmt::format("{:016x}", base::Fnv1a(base::CleanPath(folder))));
}

base::Result<std::string> StateDir(const base::Context& ctx, const std::string& root,
                                   bool in_place) {
  if (in_place) return InPlaceStateDir(root);
  return base::JoinPath(TRY(gitx::CommonDir(ctx, root)), "zuv");
}

base::Result<RunLock> RunLock::Take(const base::Context& ctx, const std::string& state_dir,
                                    bool wait, base::Output& log) {
  base::UniqueFd fd(TRY(OpenLockFile(state_dir)));
  bool said = false;
  while (!TRY(TryLock(fd.Get(), state_dir))) {
    if (!wait)
      return base::Fail(base::Error::Format(
          "{} is already working here (lock {}) — let it finish, or wait for it with "
          "--wait-for-lock",
          HolderText(fd.Get()), base::JoinPath(state_dir, kLockName)));
    if (!said) {
      log.Write(fmt::format("waiting for {} to finish (lock {})\n", HolderText(fd.Get()),
                            base::JoinPath(state_dir, kLockName)));
      said = true;
    }
    Pause(ctx);
    if (auto err = ctx.Err()) return base::Fail(std::move(*err));
  }
  WritePid(fd.Get());
  return RunLock(std::move(fd));
}

RunLock::~RunLock() {
  // No pid left behind for a run that is over; closing releases the lock.
  if (fd_.Valid()) static_cast<void>(!ftruncate(fd_.Get(), 0));
}

}  // namespace journal
