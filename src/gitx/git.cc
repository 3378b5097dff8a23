#include "gitx/git.h"

#include <array>
#include <mutex>

#include "base/strings.h"
#include "base/subprocess.h"

#ifdef __APPLE__
#include <filesystem>
#endif

namespace gitx {

namespace {

bool ProbeGit() {
  auto found = base::LookPath("git");
  if (!found) return false;
#ifdef __APPLE__
  // The stub at /usr/bin/git exists even without the developer tools and
  // only pops up an installer dialog; xcode-select tells the two apart.
  std::error_code ec;
  auto abs = std::filesystem::absolute(*found, ec);
  if (ec || abs.string() != "/usr/bin/git") return true;
  base::ProcessSpec probe;
  probe.argv = {"/usr/bin/xcode-select", "-p"};
  return base::RunProcess(base::Context::Background(), probe).ok();
#else
  return true;
#endif
}

base::ProcessResult RunCaptured(const base::Context& ctx, std::vector<std::string> argv,
                                const std::string& cwd) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.cwd = cwd;
  return base::RunProcess(ctx, spec);
}

// How long git may go on once the run is cancelled, first to finish, then,
// asked to stop, to remove its lock files; it is killed after both.
constexpr std::chrono::milliseconds kGitFinishGrace{3000};
constexpr std::chrono::milliseconds kGitTermGrace{2000};

// What every git command of the worker's own is told first. Agents can
// write to a repository's configuration and folders (without the sandbox),
// and to the files of its worktree (always), so nothing there may run a
// program or change what git reads as the repository's content while the
// worker works: no hooks (a hooks path may point into a worktree), no file
// system monitor, no replacement objects, no remote that is a command.
constexpr std::array<const char*, 9> kHardening = {
    "--no-replace-objects",       "-c", "core.hooksPath=/dev/null", "-c",
    "core.fsmonitor=false",       "-c", "protocol.ext.allow=never", "-c",
    "core.untrackedCache=false",
};

base::ProcessResult RunGit(const base::Context& ctx, const std::string& dir, const Args& args,
                           std::string input = {}) {
  base::ProcessSpec spec;
  spec.stdin_data = std::move(input);
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), kHardening.begin(), kHardening.end());
  spec.argv.insert(spec.argv.end(), {"-C", dir});
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Stopped half-way, git leaves lock files (refs, packed refs, config, a
  // worktree being added) behind, and every later run trips over them. Its
  // local commands are short: they are let finish.
  spec.finish_grace = kGitFinishGrace;
  spec.term_grace = kGitTermGrace;
  return base::RunProcess(ctx, spec);
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// The command as a person would type it: the end-of-options marker only
// guards git's parsing of names that come from outside, and leaving it out
// keeps messages the same whether a call needs it or not.
std::string Shown(const Args& args) {
  Args kept;
  for (const std::string& a : args)
    if (a != kEndOfOptions) kept.push_back(a);
  return base::Join(kept, " ");
}

base::Error NotInstalled(const Args& args) {
  return base::Error::Format("git {}: git is not installed", Shown(args));
}

base::Error Failure(std::string_view tool, const Args& args, std::string message) {
  return base::Error::Format("{} {}: {}", tool, tool == "git" ? Shown(args) : base::Join(args, " "),
                             message);
}

}  // namespace

bool GitAvailable() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = ProbeGit(); });
  return available;
}

base::Result<std::string> Run(const base::Context& ctx, const std::string& dir, const Args& args) {
  return RunWithInput(ctx, dir, args, {});
}

base::Result<std::string> RunWithInput(const base::Context& ctx, const std::string& dir,
                                       const Args& args, std::string input) {
  if (!GitAvailable()) return base::Fail(NotInstalled(args));
  base::ProcessResult r = RunGit(ctx, dir, args, std::move(input));
  if (r.ok()) return Trimmed(r.out);
  std::string message = Trimmed(r.err);
  if (message.empty()) message = Trimmed(r.out);
  if (message.empty()) message = r.error->Message();
  return base::Fail(Failure("git", args, std::move(message)));
}

RawOutput RunRaw(const base::Context& ctx, const std::string& dir, const Args& args) {
  if (!GitAvailable()) return {"", NotInstalled(args)};
  base::ProcessResult r = RunGit(ctx, dir, args);
  if (r.ok()) return {std::move(r.out), std::nullopt};
  // The output goes back to the caller anyway, so only stderr can explain.
  std::string message = Trimmed(r.err);
  if (message.empty()) message = r.error->Message();
  return {std::move(r.out), Failure("git", args, std::move(message))};
}

void Quiet(const base::Context& ctx, const std::string& dir, const Args& args) {
  (void)Run(ctx, dir, args);
}

base::Result<std::string> RepoRoot(const base::Context& ctx, const std::string& repo) {
  return Run(ctx, repo, {"rev-parse", "--show-toplevel"});
}

Identity ConfiguredIdentity(const base::Context& ctx, const std::string& dir) {
  // One process for both. It fails when neither is set: then there is
  // nothing to hand on, as when it cannot be read.
  RawOutput r = RunRaw(ctx, dir, {"config", "--get-regexp", "^user\\.(name|email)$"});
  Identity id;
  if (r.error) return id;
  for (std::string_view line : base::Split(r.out, '\n')) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    // The last value of a key is the one git uses.
    if (line.substr(0, space) == "user.name") id.name = line.substr(space + 1);
    if (line.substr(0, space) == "user.email") id.email = line.substr(space + 1);
  }
  return id;
}

base::Result<std::string> GH(const base::Context& ctx, const std::string& cwd, const Args& args) {
  std::vector<std::string> argv = {"gh"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ProcessResult r = RunCaptured(ctx, std::move(argv), cwd);
  if (r.ok()) return Trimmed(r.out);
  std::string message = Trimmed(r.err);
  if (message.empty()) message = r.error->Message();
  return base::Fail(Failure("gh", args, std::move(message)));
}

}  // namespace gitx
