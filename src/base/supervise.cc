#include "base/supervise.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <charconv>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>

#include "base/error.h"
#include "base/landlock.h"
#include "base/output.h"
#include "base/path.h"
#include "base/subprocess.h"

extern char** environ;

namespace base {

namespace {

std::mutex g_mu;
std::vector<std::string> g_prefix;

constexpr std::string_view kUsage =
    "supervise: want [--sandbox [--write=<path>]...] <parent pid> <path> -- <argv...>";
constexpr std::string_view kSandboxFlag = "--sandbox";
constexpr std::string_view kWriteFlag = "--write=";

int Complain(std::string_view what) {
  Stderr().Write("worker: " + std::string(what) + "\n");
  return 127;
}

#ifdef __linux__

// The pids of this process's children. The kernel's list when it keeps one,
// else a look through every process's parent.
std::set<pid_t> Children() {
  std::set<pid_t> kids;
  const pid_t self = getpid();
  std::ifstream list("/proc/self/task/" + std::to_string(self) + "/children");
  if (list) {
    for (pid_t p; list >> p;) kids.insert(p);
    return kids;
  }
  DIR* d = opendir("/proc");
  if (d == nullptr) return kids;
  while (dirent* e = readdir(d)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    std::ifstream stat("/proc/" + std::string(name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": comm may hold anything, so parse from the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
      kids.insert(pid);
  }
  closedir(d);
  return kids;
}

// Kills every descendant: each child and its group, again and again, since
// a killed child's own children come back to us; until none is left.
// Returns the status of `runner` if it is reaped here.
void EndDescendants(pid_t runner, int* runner_status, bool* runner_reaped) {
  for (;;) {
    for (pid_t kid : Children()) {
      kill(-kid, SIGKILL);
      kill(kid, SIGKILL);
    }
    int status = 0;
    pid_t r = waitpid(-1, &status, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;  // ECHILD: nobody left
    }
    if (r == runner && !*runner_reaped) {
      *runner_status = status;
      *runner_reaped = true;
    }
  }
}

// Ends this process the way the child ended.
[[noreturn]] void ExitLike(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);  // the child's crash was reported by its own end
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    kill(getpid(), sig);
    _exit(128 + sig);  // a signal that does not end a process by default
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

struct Parsed {
  std::optional<std::vector<std::string>> writable;  // set: run sandboxed
  pid_t parent = 0;
  std::string path;
  std::vector<std::string> argv;
};

bool Parse(const std::vector<std::string>& args, Parsed* p) {
  size_t i = 0;
  if (i < args.size() && args[i] == kSandboxFlag) {
    p->writable.emplace();
    for (++i; i < args.size() && args[i].starts_with(kWriteFlag); ++i)
      p->writable->push_back(args[i].substr(kWriteFlag.size()));
  }
  if (args.size() < i + 4 || args[i + 2] != "--") return false;
  const std::string& parent = args[i];
  auto [end, ec] = std::from_chars(parent.data(), parent.data() + parent.size(), p->parent);
  if (ec != std::errc() || end != parent.data() + parent.size() || p->parent <= 1) return false;
  p->path = args[i + 1];
  p->argv.assign(args.begin() + static_cast<std::ptrdiff_t>(i + 3), args.end());
  return true;
}

#endif  // __linux__

}  // namespace

void SetSupervisor(std::vector<std::string> prefix) {
  std::lock_guard lock(g_mu);
#ifdef __linux__
  g_prefix = std::move(prefix);
#else
  (void)prefix;
#endif
}

std::vector<std::string> Supervisor() {
  std::lock_guard lock(g_mu);
  return g_prefix;
}

std::vector<std::string> SupervisedArgv(const std::vector<std::string>& prefix, pid_t parent,
                                        const std::string& path,
                                        const std::vector<std::string>& argv,
                                        const std::optional<std::vector<std::string>>& writable) {
  std::vector<std::string> out = prefix;
  if (writable) {
    out.emplace_back(kSandboxFlag);
    for (const std::string& w : *writable) out.push_back(std::string(kWriteFlag) + w);
  }
  out.push_back(std::to_string(parent));
  out.push_back(path);
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

#ifdef __linux__

int RunSupervisor(const std::vector<std::string>& args) {
  Parsed p;
  if (!Parse(args, &p)) return Complain(kUsage);

  // Every signal that asks us to stop, and SIGCHLD, is taken in turn by
  // sigwaitinfo below rather than by handlers.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, s);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    return Complain("supervise: subreaper: " + ErrnoText(errno));
  // SIGTERM rather than SIGKILL, so that a dying worker still has us clean up.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
    return Complain("supervise: parent death signal: " + ErrnoText(errno));
  if (getppid() != p.parent) return Complain("supervise: the worker is gone");
  // Confined before the child exists, so that nothing it starts is ever
  // outside the sandbox; a sandbox that cannot be made runs nothing.
  if (p.writable) {
    if (auto st = RestrictWrites(*p.writable); !st) return Complain(st.error().Message());
  }

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0)
    return Complain("supervise: fork/exec " + p.path + ": " + ErrnoText(rc));
  int rc = SetChildSignals(&attr, 0);
  std::vector<char*> argv;
  for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child stays in our process group and has our stdio, environment and
  // working directory: the worker set all of them up for it.
  pid_t runner = -1;
  if (rc == 0) rc = posix_spawn(&runner, p.path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Complain("supervise: fork/exec " + p.path + ": " + ErrnoText(rc));

  int status = 0;
  bool reaped = false;
  while (!reaped) {
    siginfo_t info;
    if (sigwaitinfo(&wanted, &info) < 0) continue;  // EINTR
    if (info.si_signo != SIGCHLD) break;             // asked to stop
    for (;;) {
      int st = 0;
      pid_t r = waitpid(-1, &st, WNOHANG);
      if (r <= 0) break;
      if (r == runner) status = st, reaped = true;
    }
  }
  EndDescendants(runner, &status, &reaped);
  if (!reaped) status = W_EXITCODE(0, SIGKILL);  // cannot happen: it was our child
  ExitLike(status);
}

#else

int RunSupervisor(const std::vector<std::string>&) {
  return Complain("supervise: not supported on this platform");
}

#endif

}  // namespace base
