#include "gitx/pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/names.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "fsx/workdir.h"

namespace gitx {

namespace fs = std::filesystem;

namespace {

constexpr char kIdlePrefix[] = "idle-";
constexpr char kPoolFolder[] = ".pool";
// The record's file in the state folder, and the most it may hold: a few
// hundred bytes per parked worktree.
constexpr char kRecordFile[] = "pool";
constexpr size_t kRecordMax = 4 << 20;

// Files in a worktree's git folder that a stuck operation leaves behind.
constexpr const char* kOperationState[] = {"MERGE_HEAD",       "rebase-merge", "rebase-apply",
                                           "CHERRY_PICK_HEAD", "REVERT_HEAD",  "sequencer",
                                           "BISECT_LOG"};
// Files in a worktree's git folder that a fresh worktree does not have and
// that change what git does there: sparse checkout, per-worktree settings,
// checked-out submodules.
constexpr const char* kNotFresh[] = {"info/sparse-checkout", "config.worktree", "modules"};

struct Listed {
  std::string path;
  std::string head;
  bool detached = false;
  bool locked = false;
  std::string lock_reason;
  bool prunable = false;
};

// git worktree list --porcelain -z: one block per worktree, each line ended
// by a NUL, so that no path can pass for another line. A git older than
// 2.36 has no -z: its lines are read, and a path with a line break in it
// can then make up an entry, which the callers' checks (a plain name right
// in the pool or worktrees folder) keep from reaching anything outside.
base::Result<std::vector<Listed>> ListWorktrees(const base::Context& ctx, const std::string& root) {
  RawOutput out = RunRaw(ctx, root, {"worktree", "list", "--porcelain", "-z"});
  char end = '\0';
  if (out.error) {
    out = RunRaw(ctx, root, {"worktree", "list", "--porcelain"});
    end = '\n';
  }
  if (out.error) return base::Fail(*out.error);
  std::vector<Listed> all;
  for (const std::string& line : base::Split(out.out, end)) {
    if (line.starts_with("worktree ")) {
      all.push_back({.path = line.substr(9), .head = "", .lock_reason = ""});
    } else if (all.empty()) {
      continue;
    } else if (line.starts_with("HEAD ")) {
      all.back().head = line.substr(5);
    } else if (line == "detached") {
      all.back().detached = true;
    } else if (line == "locked" || line.starts_with("locked ")) {
      all.back().locked = true;
      if (line.size() > 7) all.back().lock_reason = line.substr(7);
    } else if (line == "prunable" || line.starts_with("prunable ")) {
      all.back().prunable = true;
    }
  }
  return all;
}

// The name of `path` when it lies right in the folder `dir` under a plain
// name (no "..", nothing below it).
std::optional<std::string> ChildName(const std::string& dir, const std::string& path) {
  if (!path.starts_with(dir + "/")) return std::nullopt;
  std::string name = path.substr(dir.size() + 1);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return std::nullopt;
  return name;
}

std::optional<std::string> PoolName(const std::string& root, const std::string& path) {
  return ChildName(PoolDir(root), path);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool IsLink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

bool IsRealFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// A folder descriptor, closed when it goes.
class Dir {
 public:
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&&) = delete;
  Dir(const Dir&) = delete;
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_;
};

enum class Kind { kNone, kFolder, kLink, kOther };

Kind KindAt(const Dir& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kNone;
  if (S_ISDIR(st.st_mode)) return Kind::kFolder;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  return Kind::kOther;
}

// The folder `name` in `parent` (whose path is `path`), opened without
// following a link; nullopt when there is none (with `create`, it is made).
base::Result<std::optional<Dir>> OpenChild(
    const Dir& parent, const std::string& name, const std::string& path, std::string_view what,
    bool create, std::string_view refused = "the pool is not used and nothing in it is removed") {
  if (create && ::mkdirat(parent.Get(), name.c_str(), 0755) != 0 && errno != EEXIST)
    return base::Fail(base::Error::Format("mkdir {}: {}", path, base::ErrnoText(errno)));
  int fd = ::openat(parent.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return std::optional<Dir>(Dir(fd));
  const int err = errno;
  if (err == ENOENT) return std::nullopt;
  if (KindAt(parent, name) == Kind::kLink)
    return base::Fail(base::Error::Format(
        "{} {} is a symbolic link, which the worker never follows: {}", what, path, refused));
  return base::Fail(base::Error::Format("read {}: {}", path, base::ErrnoText(err)));
}

// The worktrees folder, reached from its parent (the user's, resolved as
// usual) without following a link.
base::Result<std::optional<Dir>> OpenWorktreesFolder(const std::string& root, bool create) {
  const std::string dir = worktreesDir(root);
  const std::string parent = fs::path(dir).parent_path().string();
  Dir up(::open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (up.Get() < 0)
    return base::Fail(base::Error::Format("open {}: {}", parent, base::ErrnoText(errno)));
  return OpenChild(up, fs::path(dir).filename().string(), dir, "the worktrees folder", create);
}

// The pool folder, below a worktrees folder that is no link either.
base::Result<std::optional<Dir>> OpenPoolFolder(const std::string& root, bool create) {
  std::optional<Dir> up = TRY(OpenWorktreesFolder(root, create));
  if (!up) return std::nullopt;
  return OpenChild(*up, kPoolFolder, PoolDir(root), "the worktree pool", create);
}

// The names in the folder and what each is; links are not followed.
base::Result<std::map<std::string, Kind>> Entries(const Dir& dir, const std::string& path) {
  std::map<std::string, Kind> names;
  // A description of its own, so that reading moves no offset of `dir`.
  int fd = ::openat(dir.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return base::Fail(base::Error::Format("read {}: {}", path, base::ErrnoText(err)));
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names[name] = KindAt(dir, name);
  }
  ::closedir(d);
  return names;
}

// A name no other pool entry has: pid, time and a counter.
std::string FreshName(const Dir& pool, const char* prefix) {
  static std::atomic<uint64_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    std::string name = fmt::format("{}{}-{}-{}", prefix, getpid(), now, counter.fetch_add(1));
    if (KindAt(pool, name) == Kind::kNone) return name;
  }
}

// Which file a worktree's index is, and when it last changed: a change of
// its content or a file put in its place changes it (the kernel sets the
// change time; no one can set it back).
std::string IndexStamp(const std::string& git_dir) {
  struct stat st;
  if (::lstat(base::JoinPath(git_dir, "index").c_str(), &st) != 0) return "none";
  return fmt::format("{}:{}:{}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec,
                     st.st_ctim.tv_nsec);
}

// What the record says of one parked worktree: what it must still be when
// it is taken.
struct Parked {
  std::string commit;  // its detached HEAD
  std::string git_dir;  // its folder in git's common folder
  std::string index;   // IndexStamp of its index once it was clean
};

// The worker's record of the pool: parked worktrees by their name in the
// pool folder. It is written only under WithWorktreeLock.
using Record = std::map<std::string, Parked>;

// The state folder's parent (git's common folder, resolved as usual) and the
// record's path from there: no link is followed below it.
struct RecordPlace {
  std::string parent;
  std::string rel;
};

RecordPlace PlaceOf(const Pool& pool) {
  const fs::path dir = base::CleanPath(pool.state_dir);
  return {dir.parent_path().string(), dir.filename().string() + "/" + kRecordFile};
}

base::Result<Record> ReadRecord(const Pool& pool) {
  const RecordPlace place = PlaceOf(pool);
  const fsx::WorkDir dir = TRY(fsx::WorkDir::Open(place.parent));
  Record record;
  if (!TRY(dir.Lookup(place.rel))) return record;
  const std::string text = TRY(dir.ReadFile(place.rel, kRecordMax));
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("parked") || !doc["parked"].is_object())
    return base::Fail(
        base::Error::Format("{}/{}: not a record of the worktree pool", place.parent, place.rel));
  for (const auto& [name, p] : doc["parked"].items()) {
    if (!p.is_object()) continue;
    record[name] = {.commit = p.value("commit", ""),
                    .git_dir = p.value("gitDir", ""),
                    .index = p.value("index", "")};
  }
  return record;
}

base::Status WriteRecord(const Pool& pool, const Record& record) {
  const RecordPlace place = PlaceOf(pool);
  const fsx::WorkDir dir = TRY(fsx::WorkDir::Open(place.parent));
  TRY(dir.MakeDir(fs::path(place.rel).parent_path().string()));
  nlohmann::json parked = nlohmann::json::object();
  for (const auto& [name, p] : record)
    parked[name] = {{"commit", p.commit}, {"gitDir", p.git_dir}, {"index", p.index}};
  TRY(dir.WriteFile(place.rel, nlohmann::json{{"parked", parked}}.dump() + "\n", 0600));
  return {};
}

base::Status LockedRun(const base::Context& ctx, const std::string& dir, const Args& args) {
  return WithWorktreeLock([&]() -> base::Status {
    TRY(Run(ctx, dir, args));
    return {};
  });
}

// What the worktree's own git says of it.
struct Identity {
  std::string git_dir;
  std::string head;
};

// The worktree must still be the one git registered there: its .git file
// could have been pointed at another repository (or at the main checkout)
// by whoever worked in it, and resetting that would reset the wrong index.
base::Result<Identity> CheckIdentity(const base::Context& ctx, const Pool& pool,
                                     const std::string& worktree) {
  // The state folder lies in git's common folder.
  const std::string common = base::CleanPath(pool.state_dir + "/..");
  std::string out = TRY(Run(ctx, worktree,
                            {"rev-parse", "--path-format=absolute", "--git-common-dir",
                             "--absolute-git-dir", "--show-toplevel", "HEAD"}));
  std::vector<std::string> got = base::Split(out, '\n');
  std::error_code ec;
  if (got.size() != 4 || !fs::equivalent(got[0], common, ec) ||
      !got[1].starts_with(got[0] + "/worktrees/") || fs::path(got[2]) != fs::path(worktree))
    return base::Fail("worktree " + worktree + " no longer belongs to " + pool.root);
  return Identity{.git_dir = got[1], .head = got[3]};
}

bool HasOperationState(const std::string& git_dir) {
  return std::ranges::any_of(
      kOperationState, [&](const char* name) { return Exists(base::JoinPath(git_dir, name)); });
}

// What "git ls-files -v -s -z" says of the index: the paths whose
// skip-worktree or assume-unchanged bit is set, which "reset --hard" and
// "checkout -f" keep (and with them whatever the file holds), and the
// submodules' folders.
struct IndexBits {
  std::vector<std::string> skip_worktree;
  std::vector<std::string> assume_unchanged;
  std::vector<std::string> gitlinks;
  bool Any() const { return !skip_worktree.empty() || !assume_unchanged.empty(); }
};

base::Result<IndexBits> ReadIndexBits(const base::Context& ctx, const std::string& worktree) {
  // "<tag> <mode> <object> <stage>\t<path>": a lower-case tag is assumed
  // unchanged, "S" (or "s") skips the worktree.
  const RawOutput out = RunRaw(ctx, worktree, {"ls-files", "-v", "-s", "-z"});
  if (out.error) return base::Fail(*out.error);
  IndexBits bits;
  for (const std::string& entry : base::Split(out.out, '\0')) {
    const size_t tab = entry.find('\t');
    if (entry.size() < 2 || tab == std::string::npos) continue;
    std::string path = entry.substr(tab + 1);
    const char tag = entry[0];
    if (tag == 'S' || tag == 's') bits.skip_worktree.push_back(path);
    if (tag >= 'a' && tag <= 'z') bits.assume_unchanged.push_back(path);
    if (entry.compare(2, 7, "160000 ") == 0) bits.gitlinks.push_back(std::move(path));
  }
  return bits;
}

// One "update-index" per kind of bit: given both, it clears only the first.
// The paths go on standard input, never on the command line.
base::Status ClearBits(const base::Context& ctx, const std::string& worktree,
                       const IndexBits& bits) {
  auto clear = [&](const char* option, const std::vector<std::string>& paths) -> base::Status {
    if (paths.empty()) return {};
    std::string input;
    for (const std::string& p : paths) input += p + '\0';
    TRY(RunWithInput(ctx, worktree, {"update-index", option, "-z", "--stdin"}, std::move(input)));
    return {};
  };
  TRY(clear("--no-skip-worktree", bits.skip_worktree));
  TRY(clear("--no-assume-unchanged", bits.assume_unchanged));
  return {};
}

// Whether a submodule was checked out: a fresh worktree has its folder
// empty. Clearing one safely takes more than a pool is worth; such a
// worktree is removed instead.
bool HasSubmoduleCheckout(const std::string& worktree, const IndexBits& bits) {
  return std::ranges::any_of(bits.gitlinks, [&](const std::string& path) {
    std::error_code ec;
    fs::path dir = fs::path(worktree) / path;
    if (fs::is_symlink(fs::symlink_status(dir, ec))) return true;
    return fs::is_directory(dir, ec) && !fs::is_empty(dir, ec);
  });
}

// The index and files of a worktree: no bit that hides a file from git, no
// submodule checked out. `reset` runs after bits were cleared, to bring
// back what they hid.
base::Status CheckIndex(const base::Context& ctx, const std::string& worktree,
                        const std::function<base::Status()>& reset) {
  IndexBits bits = TRY(ReadIndexBits(ctx, worktree));
  if (bits.Any()) {
    if (!reset) return base::Fail("files are hidden from git (skip-worktree or assume-unchanged)");
    TRY(ClearBits(ctx, worktree, bits));
    TRY(reset());
  }
  if (HasSubmoduleCheckout(worktree, bits)) return base::Fail("a submodule is checked out");
  return {};
}

// "git clean" for a pooled worktree: untracked files go, and ignored ones
// too, except what the pool keeps.
Args CleanArgs(const Pool& pool) {
  Args args = {"clean", "-q", pool.keep_ignored ? "-ffd" : "-ffdx"};
  for (const std::string& p : pool.keep) {
    // An exclude pattern anchored at the top, its wildcards taken literally.
    std::string pattern = "/";
    for (char c : p) {
      if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
      pattern += c;
    }
    args.insert(args.end(), {"-e", pattern});
  }
  return args;
}

// Whether a "git status --porcelain --ignored" line names what the pool
// keeps.
bool Kept(const Pool& pool, std::string_view line) {
  if (line.size() < 4) return false;
  if (pool.keep_ignored && line.starts_with("!! ")) return true;
  std::string_view path = line.substr(3);
  if (path.ends_with('/')) path.remove_suffix(1);
  return std::ranges::any_of(pool.keep, [&](const std::string& k) {
    return path == k || (path.size() > k.size() && path.starts_with(k) && path[k.size()] == '/');
  });
}

// Brings the worktree back to what a fresh checkout of its HEAD gives, then
// detaches it; fails when that cannot be reached. Returns what the record
// keeps of it.
base::Result<Parked> MakeClean(const base::Context& ctx, const Pool& pool,
                               const std::string& worktree) {
  const Identity id = TRY(CheckIdentity(ctx, pool, worktree));
  const std::string& git_dir = id.git_dir;
  if (HasOperationState(git_dir)) {
    for (const char* op : {"merge", "rebase", "cherry-pick", "revert", "am"})
      Quiet(ctx, worktree, {op, "--quit"});
    Quiet(ctx, worktree, {"bisect", "reset", "HEAD"});
    if (HasOperationState(git_dir)) return base::Fail("a stuck operation cannot be dropped");
  }
  // Sparse checkout off, and per-worktree settings gone: a fresh worktree
  // has neither. "disable" first brings back the files it left out. The
  // worktree's git folder is the agent's to write: it is reached through a
  // descriptor, so a link planted in it never sends a removal elsewhere.
  const fsx::WorkDir admin = TRY(fsx::WorkDir::Open(git_dir));
  constexpr std::string_view kSparse = "info/sparse-checkout", kSettings = "config.worktree";
  // What cannot be told (a link on the way) is taken as there.
  auto there = [&](std::string_view rel) {
    auto found = admin.Lookup(rel);
    return !found || found->has_value();
  };
  if (there(kSparse) || there(kSettings)) {
    std::string sparse;
    if (auto v = Run(ctx, worktree, {"config", "--bool", "core.sparseCheckout"})) sparse = *v;
    if (sparse == "true") TRY(Run(ctx, worktree, {"sparse-checkout", "disable"}));
    // A file that will not go is no reason to give up the worktree: what
    // git does with it next shows in the checks that follow.
    (void)admin.Remove(kSparse);
    (void)admin.Remove(kSettings);
  }
  // Tracked files and the index back to HEAD, and HEAD detached, in one
  // pass over the files: a big checkout pays for each pass.
  auto reset = [&]() -> base::Status {
    TRY(Run(ctx, worktree, {"checkout", "-q", "-f", "--detach"}));
    return {};
  };
  TRY(reset());
  if (Exists(base::JoinPath(git_dir, "modules"))) return base::Fail("a submodule is checked out");
  TRY(CheckIndex(ctx, worktree, reset));
  TRY(Run(ctx, worktree, CleanArgs(pool)));
  std::string status = TRY(Run(ctx, worktree, {"status", "--porcelain", "--ignored"}));
  std::vector<std::string> left = base::Split(status, '\n');
  std::erase_if(left, [&](const std::string& l) { return l.empty() || Kept(pool, l); });
  if (!left.empty()) return base::Fail("not clean after reset: " + base::Join(left, "\n"));
  // Stamped last: "status" may have refreshed the index.
  return Parked{.commit = id.head, .git_dir = git_dir, .index = IndexStamp(git_dir)};
}

// A taken worktree, moved to `path`, checked against what the record says
// was parked and cleaned of untracked files: it sat where agents may have
// changed it.
base::Status Recheck(const base::Context& ctx, const Pool& pool, const std::string& path,
                     const Parked& parked) {
  if (IndexStamp(parked.git_dir) != parked.index)
    return base::Fail("its index changed while it was parked");
  for (const char* name : kNotFresh)
    if (Exists(base::JoinPath(parked.git_dir, name)))
      return base::Fail(fmt::format("it has {} in its git folder", name));
  if (HasOperationState(parked.git_dir)) return base::Fail("an operation was started in it");
  // Cleaned first, while the index still names what is tracked: the
  // checkout then finds no untracked file or link in its way.
  TRY(Run(ctx, path, CleanArgs(pool)));
  return {};
}

// Switches a rechecked worktree to its new branch: what a fresh worktree
// on it would be.
base::Status SwitchTo(const base::Context& ctx, const std::string& path,
                      const std::string& branch) {
  // Forced: a changed file is written anew, a changed index entry reset.
  // A branch name never reads as an option; "--" keeps it from reading as
  // a path.
  TRY(Run(ctx, path, {"checkout", "-q", "-f", branch, "--"}));
  return CheckIndex(ctx, path, nullptr);
}

// Removes a worktree the pool gave up on; an error only when it stays.
base::Status Discard(const std::string& root, const std::string& path, const base::Error& why) {
  if (auto removed = RemoveWorktree(base::CleanupContext(), root, path, true); !removed)
    return base::Fail(base::Error::Format("{} (and the worktree stays for worker gc: {})",
                                          why.Message(), removed.error().Message()));
  return {};
}


// Worktrees on their way out wait in <worktrees dir>/.removing, renamed
// there under the worktree lock and deleted outside it: deleting a big
// checkout takes seconds, which no node that wants a worktree should wait.
constexpr char kAsideFolder[] = ".removing";
constexpr char kAsideWhat[] = "the folder of worktrees being removed";
constexpr char kAsideRefused[] = "nothing in it is removed";
// How deep the deletion descends before it moves a folder up to the aside
// folder and deletes it from there: neither the open descriptors nor the
// memory it takes grow with the depth of what an agent left.
constexpr size_t kMaxDepth = 32;
// How often one folder is read again when its entries keep changing.
constexpr int kMaxPasses = 16;

std::string AsideDir(const std::string& root) {
  return base::JoinPath(worktreesDir(root), kAsideFolder);
}

base::Error RemoveFailed(const std::string& path, int err) {
  return base::Error::Format("remove {}: {}", path, base::ErrnoText(err));
}

// One folder being deleted: its stream and its name in the folder above.
struct Level {
  DIR* dir;
  std::string name;
  int passes = 0;
};

// Deletes one entry of a folder and everything below it, without recursion:
// a stack of open folders, deepest last. Every step goes from a descriptor
// by one name: a link is removed, never followed, and nothing outside the
// entry is touched, whatever an agent moves about meanwhile. A tree deeper
// than kMaxDepth is cut: its deeper part is renamed up into `top` and
// deleted as an entry of its own.
class TreeDeleter {
 public:
  TreeDeleter(const Dir& top, const std::string& top_path) : top_(top), top_path_(top_path) {}
  TreeDeleter(const TreeDeleter&) = delete;
  TreeDeleter& operator=(const TreeDeleter&) = delete;
  ~TreeDeleter() {
    for (Level& l : stack_) ::closedir(l.dir);
  }

  base::Status Delete(const std::string& name) {
    std::vector<std::string> pending = {name};
    while (!pending.empty()) {
      const std::string entry = std::move(pending.back());
      pending.pop_back();
      shown_ = base::JoinPath(top_path_, entry);
      TRY(Enter(top_.Get(), entry));
      while (!stack_.empty()) TRY(Step(pending));
    }
    return {};
  }

 private:
  // Opens the folder `child` of `parent` and puts it on the stack; what is
  // no longer a folder there is removed as what it is now.
  base::Status Enter(int parent, const std::string& child) {
    const int fd = ::openat(parent, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Replaced by a link or a file since it was read: removed as such.
      if ((err == ELOOP || err == ENOTDIR) && ::unlinkat(parent, child.c_str(), 0) == 0) return {};
      if (err == ENOENT) return {};
      return base::Fail(RemoveFailed(shown_, err));
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int err = errno;
      ::close(fd);
      return base::Fail(RemoveFailed(shown_, err));
    }
    stack_.push_back({.dir = d, .name = child});
    return {};
  }

  // Reads one entry of the deepest open folder and deletes it, or enters it
  // when it is a folder; at the folder's end, removes the folder itself.
  base::Status Step(std::vector<std::string>& pending) {
    Level& cur = stack_.back();
    const int fd = ::dirfd(cur.dir);
    errno = 0;
    const dirent* e = ::readdir(cur.dir);
    if (!e && errno != 0) return base::Fail(RemoveFailed(shown_, errno));
    if (!e) return Leave();
    const std::string child = e->d_name;
    if (child == "." || child == "..") return {};
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!folder) {
      if (::unlinkat(fd, child.c_str(), 0) == 0 || errno == ENOENT) return {};
      const int err = errno;
      // A folder that stood in for it since it was read.
      if (err == EISDIR) return Enter(fd, child);
      return base::Fail(RemoveFailed(shown_, err));
    }
    if (stack_.size() >= kMaxDepth) {
      const std::string moved = FreshName(top_, "deep-");
      if (::renameat(fd, child.c_str(), top_.Get(), moved.c_str()) != 0)
        return base::Fail(RemoveFailed(shown_, errno));
      pending.push_back(moved);
      return {};
    }
    return Enter(fd, child);
  }

  // Removes the deepest open folder, read to its end; one that is not empty
  // (entries added while it was read, or one it skipped) is read once more.
  base::Status Leave() {
    Level& cur = stack_.back();
    const int up = stack_.size() > 1 ? ::dirfd(stack_[stack_.size() - 2].dir) : top_.Get();
    if (::unlinkat(up, cur.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
      ::closedir(cur.dir);
      stack_.pop_back();
      return {};
    }
    const int err = errno;
    if (err != ENOTEMPTY && err != EEXIST) return base::Fail(RemoveFailed(shown_, err));
    if (++cur.passes >= kMaxPasses) return base::Fail(RemoveFailed(shown_, err));
    ::rewinddir(cur.dir);
    return {};
  }

  const Dir& top_;
  const std::string& top_path_;
  std::string shown_;  // the entry being deleted, for errors
  std::vector<Level> stack_;
};

// Deletes the entry `name` of `top` and everything below it (TreeDeleter).
// Errors name `top_path`/`name`.
base::Status DeleteTree(const Dir& top, const std::string& top_path, const std::string& name) {
  return TreeDeleter(top, top_path).Delete(name);
}

// A worktree renamed into the aside folder, no longer known to git.
struct SetAside {
  Dir aside;
  std::string name;
};

// The folder that holds the worktree at `path` (the worktrees folder, or
// the pool in it), opened without following a link; nullopt for any other.
base::Result<std::optional<Dir>> OpenHolder(const Dir& worktrees, const std::string& root,
                                            const std::string& path) {
  const std::string holder = fs::path(path).parent_path().string();
  if (holder == worktreesDir(root)) {
    const int fd = ::openat(worktrees.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return base::Fail(base::Error::Format("open {}: {}", holder, base::ErrnoText(errno)));
    return std::optional<Dir>(Dir(fd));
  }
  if (holder == PoolDir(root))
    return OpenChild(worktrees, kPoolFolder, holder, "the worktree pool", false);
  return std::nullopt;
}

// Under the worktree lock: renames the registered worktree at `path` into
// the aside folder and drops git's record of it, which with its folder
// gone costs git no file. nullopt when it cannot go that way (a link where
// the aside folder should be, a path outside the worktrees folder, a git
// that would not drop it); it is then where it was.
std::optional<SetAside> PutAside(const base::Context& ctx, const std::string& root,
                                 const std::string& path) {
  std::optional<SetAside> out;
  (void)WithWorktreeLock([&]() -> base::Status {
    std::optional<Dir> worktrees = TRY(OpenWorktreesFolder(root, false));
    if (!worktrees) return {};
    std::optional<Dir> holder = TRY(OpenHolder(*worktrees, root, path));
    std::optional<Dir> aside =
        TRY(OpenChild(*worktrees, kAsideFolder, AsideDir(root), kAsideWhat, true, kAsideRefused));
    if (!holder || !aside) return {};
    const std::string name = fs::path(path).filename().string();
    if (KindAt(*holder, name) != Kind::kFolder) return {};
    const std::string moved = FreshName(*aside, "");
    if (::renameat(holder->Get(), name.c_str(), aside->Get(), moved.c_str()) != 0) return {};
    if (!Run(ctx, root, {"worktree", "remove", "--force", "--force", kEndOfOptions, path})) {
      // Back where git expects it, for the usual removal.
      (void)::renameat(aside->Get(), moved.c_str(), holder->Get(), name.c_str());
      return {};
    }
    out.emplace(SetAside{.aside = std::move(*aside), .name = moved});
    return {};
  });
  return out;
}

// Deletes a worktree put aside, outside the lock; then the aside folder
// too once it is empty, under the lock, so that no worktree is being
// renamed into it meanwhile.
base::Status DeleteAside(const std::string& root, const SetAside& set) {
  TRY(DeleteTree(set.aside, AsideDir(root), set.name));
  (void)WithWorktreeLock([&]() -> base::Status {
    if (auto worktrees = OpenWorktreesFolder(root, false); worktrees && *worktrees)
      (void)::unlinkat((*worktrees)->Get(), kAsideFolder, AT_REMOVEDIR);
    return {};
  });
  return {};
}

}  // namespace

std::string PoolDir(const std::string& root) {
  return base::JoinPath(worktreesDir(root), kPoolFolder);
}

Args ParallelCheckout() {
  // git's own threshold (100 files) keeps small checkouts sequential.
  unsigned cores = std::min(std::thread::hardware_concurrency(), 8u);
  if (cores < 2) return {};
  return {"-c", fmt::format("checkout.workers={}", cores)};
}

int64_t IndexEntries(const std::string& index_file) {
  // Non-blocking and no link followed: a fifo or a link planted there
  // neither stalls the run nor points it elsewhere.
  const int fd = ::open(index_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  unsigned char head[12];
  const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  // "DIRC", a version, then the number of entries, all big-endian.
  if (!read || std::string_view(reinterpret_cast<const char*>(head), 4) != "DIRC") return 0;
  int64_t entries = 0;
  for (int i = 8; i < 12; ++i) entries = entries << 8 | head[i];
  return entries;
}

base::Status RemoveWorktree(const base::Context& ctx, const std::string& root,
                            const std::string& path, bool registered) {
  if (registered && IsRealFolder(path))
    if (std::optional<SetAside> set = PutAside(ctx, root, path)) return DeleteAside(root, *set);
  // git removes a folder it is given through a link it finds there: it is
  // handed a real folder or nothing at all, anything else goes as it is.
  const bool folder = IsRealFolder(path) || !Exists(path);
  bool refused = false;  // git did not remove it
  if (registered && folder) {
    refused = !WithWorktreeLock([&]() -> base::Status {
      TRY(Run(ctx, root, {"worktree", "remove", "--force", "--force", kEndOfOptions, path}));
      return {};
    });
  }
  // What git did not know, or would not remove: a killed move leaves the
  // folder without its registration, and git refuses a worktree whose .git
  // no longer points back at it. Links are removed, not followed.
  if (Exists(path)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec)
      return base::Fail(base::Error::Format("remove {}: {}", path, base::ErrnoText(ec.value())));
  }
  if (registered && (refused || !folder)) {
    auto pruned = WithWorktreeLock([&]() -> base::Status {
      TRY(Run(ctx, root, {"worktree", "prune"}));
      return {};
    });
    if (!pruned)
      return base::Fail(base::Error::Wrap(path + " is gone but still registered: ",
                                          std::move(pruned.error())));
  }
  return {};
}

std::vector<base::Error> DeleteSetAside(const std::string& root) {
  auto worktrees = OpenWorktreesFolder(root, false);
  if (!worktrees) return {std::move(worktrees.error())};
  if (!*worktrees) return {};
  auto aside =
      OpenChild(**worktrees, kAsideFolder, AsideDir(root), kAsideWhat, false, kAsideRefused);
  if (!aside) return {std::move(aside.error())};
  if (!*aside) return {};
  auto names = Entries(**aside, AsideDir(root));
  if (!names) return {std::move(names.error())};
  std::vector<base::Error> errors;
  for (const auto& [name, kind] : *names)
    if (auto deleted = DeleteTree(**aside, AsideDir(root), name); !deleted)
      errors.push_back(std::move(deleted.error()));
  if (errors.empty()) (void)::unlinkat((*worktrees)->Get(), kAsideFolder, AT_REMOVEDIR);
  return errors;
}

base::Result<std::vector<std::string>> ListSetAside(const std::string& root) {
  auto worktrees = TRY(OpenWorktreesFolder(root, false));
  if (!worktrees) return std::vector<std::string>{};
  auto aside = TRY(OpenChild(*worktrees, kAsideFolder, AsideDir(root), kAsideWhat, false, kAsideRefused));
  if (!aside) return std::vector<std::string>{};
  std::vector<std::string> paths;
  for (const auto& [name, kind] : TRY(Entries(*aside, AsideDir(root))))
    paths.push_back(base::JoinPath(AsideDir(root), name));
  return paths;
}

base::Result<bool> TakePooled(const base::Context& ctx, const Pool& pool, const std::string& path,
                              const std::string& branch, const std::string& start) {
  const std::string& root = pool.root;
  std::optional<Parked> taken;
  TRY(WithWorktreeLock([&]() -> base::Status {
    // Without a record it can trust, or a pool folder that is a folder,
    // the node makes a worktree of its own.
    auto record = ReadRecord(pool);
    if (!record || record->empty()) return {};
    auto folder = OpenPoolFolder(root, false);
    if (!folder || !*folder) return {};
    // What stays in the record: parked worktrees still as they were left.
    // One gone or changed is dropped, and trimming removes what is left.
    Record kept;
    std::vector<std::pair<std::string, std::string>> idle;  // name, path
    for (const Listed& w : TRY(ListWorktrees(ctx, root))) {
      const std::optional<std::string> name = PoolName(root, w.path);
      if (!name || !name->starts_with(kIdlePrefix)) continue;
      auto it = record->find(*name);
      if (it == record->end() || !w.detached || w.locked || w.prunable ||
          w.head != it->second.commit || KindAt(**folder, *name) != Kind::kFolder)
        continue;
      kept.insert(*it);
      idle.emplace_back(*name, w.path);
    }
    if (kept.size() != record->size() && !WriteRecord(pool, kept)) return {};
    for (const auto& [name, from] : idle) {
      // Out of the record before it leaves the pool: never taken twice.
      const Parked parked = kept.at(name);
      kept.erase(name);
      if (!WriteRecord(pool, kept)) return {};
      // git checks that the worktree's .git still points back at it.
      if (Run(ctx, root, {"worktree", "move", kEndOfOptions, from, path})) {
        taken = parked;
        return {};
      }
    }
    return {};
  }));
  if (!taken) return false;
  if (auto fresh = Recheck(ctx, pool, path, *taken); !fresh) {
    TRY(Discard(root, path, fresh.error()));
    return false;
  }
  // Made as "git worktree add -b" makes it, upstream included. Creating it
  // writes the shared configuration and takes turns; the checkout (the
  // slow part) runs beside other nodes.
  if (auto made = LockedRun(ctx, root, {"branch", "-q", kEndOfOptions, branch, start}); !made) {
    TRY(Discard(root, path, made.error()));
    return base::Fail(std::move(made.error()));
  }
  if (auto switched = SwitchTo(ctx, path, branch); !switched) {
    // The branch goes with the worktree it is checked out in, so that the
    // node can make a fresh worktree on it.
    TRY(Discard(root, path, switched.error()));
    TRY(LockedRun(base::CleanupContext(), root, {"branch", "-q", "-D", kEndOfOptions, branch}));
    return false;
  }
  return true;
}

base::Status ParkWorktree(const base::Context& ctx, const Pool& pool, const std::string& path,
                          int64_t limit) {
  const std::string& root = pool.root;
  // Room is counted in the record: folders planted in the pool take none.
  auto record = ReadRecord(pool);
  if (limit <= 0 || !record || static_cast<int64_t>(record->size()) >= limit)
    return RemoveWorktree(ctx, root, path, true);
  auto folder = OpenPoolFolder(root, true);
  if (!folder || !*folder) return RemoveWorktree(ctx, root, path, true);
  // Moved once, to the name it keeps while idle: until the record lists
  // it, nothing takes it, and a worker killed from here on leaves only
  // something trimming removes.
  const std::string name = FreshName(**folder, kIdlePrefix);
  const std::string idle = base::JoinPath(PoolDir(root), name);
  auto moved = WithWorktreeLock([&]() -> base::Status {
    const Args move = {"worktree", "move", kEndOfOptions, path, idle};
    if (Run(ctx, root, move)) return {};
    // An agent may have locked it; unlocked only then, to spare every
    // other node a git process.
    Quiet(ctx, root, {"worktree", "unlock", kEndOfOptions, path});
    TRY(Run(ctx, root, move));
    return {};
  });
  if (!moved) return RemoveWorktree(ctx, root, path, true);
  auto clean = MakeClean(ctx, pool, idle);
  if (!clean) return RemoveWorktree(ctx, root, idle, true);
  auto parked = WithWorktreeLock([&]() -> base::Status {
    Record now = TRY(ReadRecord(pool));
    if (static_cast<int64_t>(now.size()) >= limit) return base::Fail("pool full");
    now[name] = *clean;
    TRY(WriteRecord(pool, now));
    return {};
  });
  if (!parked) return RemoveWorktree(ctx, root, idle, true);
  return {};
}

base::Result<std::vector<PoolEntry>> ListPool(const base::Context& ctx, const Pool& pool) {
  const std::string& root = pool.root;
  std::optional<Dir> folder = TRY(OpenPoolFolder(root, false));
  if (!folder) return std::vector<PoolEntry>{};
  std::map<std::string, Kind> names = TRY(Entries(*folder, PoolDir(root)));
  // A record that cannot be read vouches for nothing: all is leftover.
  const Record record = ReadRecord(pool).value_or(Record{});
  std::vector<PoolEntry> entries;
  for (const Listed& w : TRY(ListWorktrees(ctx, root))) {
    const std::optional<std::string> name = PoolName(root, w.path);
    if (!name) continue;
    auto parked = record.find(*name);
    bool idle = name->starts_with(kIdlePrefix) && w.detached && !w.locked && !w.prunable &&
                parked != record.end() && parked->second.commit == w.head &&
                names[*name] == Kind::kFolder;
    entries.push_back({.path = w.path, .idle = idle, .registered = true});
    names.erase(*name);
  }
  for (const auto& [name, kind] : names)
    if (kind != Kind::kNone)
      entries.push_back(
          {.path = base::JoinPath(PoolDir(root), name), .idle = false, .registered = false});
  std::ranges::stable_partition(entries, [](const PoolEntry& e) { return e.idle; });
  return entries;
}

base::Result<std::vector<std::string>> NodeWorktrees(const base::Context& ctx,
                                                     const std::string& root) {
  const std::string dir = worktreesDir(root);
  std::vector<std::string> paths;
  if (!TRY(OpenWorktreesFolder(root, false))) return paths;
  for (const Listed& w : TRY(ListWorktrees(ctx, root))) {
    const std::optional<std::string> name = ChildName(dir, w.path);
    if (name && *name != kPoolFolder) paths.push_back(w.path);
  }
  return paths;
}

base::Result<std::string> UnsavedWork(const base::Context& ctx, const std::string& root,
                                      const std::string& path) {
  // Nothing at the path, nothing to lose: the usual case, which then costs
  // no git process.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::string();
  std::optional<Listed> found;
  for (Listed& w : TRY(ListWorktrees(ctx, root)))
    if (w.path == path) found = std::move(w);
  // Not a worktree, or one whose folder is gone; or one that git is still
  // making (what a run stopped during "worktree add" leaves), whose missing
  // files are no one's work.
  if (!found || found->prunable || found->lock_reason == "initializing") return std::string();
  std::vector<std::string> unsaved;
  // What the worker itself writes into every worktree is not the user's.
  const std::string status =
      TRY(Run(ctx, path,
              {"status", "--porcelain", "--untracked-files=normal", "--", ".",
               std::string(":(exclude)") + base::kWorkerDir,
               std::string(":(exclude)") + base::kSettingsFile}));
  if (!status.empty()) unsaved.push_back("uncommitted changes");
  if (found->detached && !found->head.empty()) {
    const std::string lost = TRY(Run(ctx, root,
                                     {"rev-list", "-n1", found->head, "--not", "--branches",
                                      "--remotes", "--tags"}));
    if (!lost.empty()) unsaved.push_back("commits on no branch");
  }
  return base::Join(unsaved, " and ");
}

Trimmed TrimPool(const base::Context& ctx, const Pool& pool, int64_t limit) {
  Trimmed out;
  auto entries = ListPool(ctx, pool);
  if (!entries) {
    // A link on the way is no failure to remove something: nothing is tried.
    if (IsLink(worktreesDir(pool.root)) || IsLink(PoolDir(pool.root)))
      out.refused = std::move(entries.error());
    else
      out.errors.push_back(std::move(entries.error()));
    return out;
  }
  std::vector<std::string> kept;
  for (const PoolEntry& e : *entries) {
    if (e.idle && static_cast<int64_t>(kept.size()) < limit) {
      kept.push_back(fs::path(e.path).filename().string());
      continue;
    }
    if (auto removed = RemoveWorktree(ctx, pool.root, e.path, e.registered); !removed)
      out.errors.push_back(std::move(removed.error()));
    else
      out.removed.push_back(e.path);
  }
  // The record keeps only what stays idle.
  auto written = WithWorktreeLock([&]() -> base::Status {
    auto read = ReadRecord(pool);
    Record record = read.value_or(Record{});
    const size_t dropped = std::erase_if(record, [&](const auto& entry) {
      return std::ranges::find(kept, entry.first) == kept.end();
    });
    if (read && dropped == 0) return {};
    return WriteRecord(pool, record);
  });
  if (!written) out.errors.push_back(std::move(written.error()));
  return out;
}

}  // namespace gitx
