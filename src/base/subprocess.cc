#include "base/subprocess.h"

#include "base/path.h"
#include "base/scope_guard.h"
#include "base/supervise.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// How long the reader keeps draining pipes after the group was killed; a
// process that left the group could otherwise hold them open for ever.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);
// How long the output of a child that has exited is still read before its
// group is killed: what it wrote last arrives in time, while a process it
// left behind holding the pipes (a server, a watcher) cannot keep us.
constexpr auto kDrainAfterExit = std::chrono::seconds(3);
// How long a supervisor asked to stop has to end what it looks after before
// its group is killed.
constexpr std::chrono::milliseconds kSupervisorGrace(5000);
// Where no pidfd tells us, how often we look whether the child has exited.
constexpr int kExitCheckMs = 50;

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGILL: return "illegal instruction";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGUSR1: return "user defined signal 1";
    case SIGUSR2: return "user defined signal 2";
    default: return "signal " + std::to_string(sig);
  }
}

// A pipe whose ends are both close-on-exec; 0 or the error number.
int MakePipe(int fds[2]) {
#ifdef __linux__
  return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#else
  if (pipe(fds) != 0) return errno;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    int e = errno;
    close(fds[0]), close(fds[1]);
    return e;
  }
  return 0;
#endif
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return false;
  }
  return true;
}

// Past this size a capped line is given the room of the cap at once.
constexpr size_t kLongLine = 1 << 20;

// Splits streamed stdout into lines for the callback. A line longer than
// `max` (when set) ends the splitting: it and everything after it is dropped.
struct LineSplitter {
  const std::function<void(std::string_view)>& fn;
  size_t max = 0;
  std::string pending;
  bool overflowed = false;

  void Feed(std::string_view data) {
    if (overflowed) return;
    size_t nl;
    while ((nl = data.find('\n')) != std::string_view::npos) {
      if (TooLong(nl)) return;
      if (pending.empty()) {
        fn(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        fn(pending);
        if (pending.capacity() > kLongLine) pending = std::string();
        else pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
    if (TooLong(data.size())) return;
    // A long line gets its whole room at once: growing by doubling would
    // hold the old and the new copy at the same time.
    if (max > 0 && pending.size() + data.size() > kLongLine && pending.capacity() < max)
      pending.reserve(max);
    pending.append(data);
  }
  void Finish() {
    if (!pending.empty() && !overflowed) fn(pending);
    pending.clear();
  }

 private:
  bool TooLong(size_t more) {
    if (max == 0 || pending.size() + more <= max) return false;
    overflowed = true;
    pending = std::string();  // gives the memory back
    return true;
  }
};

// Keeps about the last `keep` bytes of `buf` (all when `keep` is 0); the
// front goes once it is as long again, so each byte is moved at most once.
void AppendTail(std::string& buf, std::string_view data, size_t keep) {
  if (keep == 0) {
    buf.append(data);
    return;
  }
  if (data.size() >= keep) {
    buf.assign(data.substr(data.size() - keep));
    return;
  }
  buf.append(data);
  if (buf.size() >= 2 * keep) buf.erase(0, buf.size() - keep);
}

void KeepTail(std::string& buf, size_t keep) {
  if (keep > 0 && buf.size() > keep) buf.erase(0, buf.size() - keep);
}

// Sets up the descriptors of the child: our pipe ends as its stdio, and its
// working directory. 0 or the error number of the call that failed.
int SetChildFiles(posix_spawn_file_actions_t* fa, int in, int out, int err,
                  const std::string& cwd) {
  int rc = posix_spawn_file_actions_adddup2(fa, in, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, out, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, err, 2);
  if (rc == 0 && !cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, cwd.c_str());
  return rc;
}

class Child {
 public:
  Child(const Context& ctx, const ProcessSpec& spec, ProcessResult& res, bool supervised)
      : ctx_(ctx),
        spec_(spec),
        res_(res),
        supervised_(supervised),
        lines_{spec.on_stdout_line, spec.max_line, {}, false} {}
  ~Child() {
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
    CloseFd(pidfd_);
  }

  bool Start(const std::string& path, const std::vector<std::string>& args);
  void Pump();
  void Reap();

 private:
  void Kill() {
    if (!killed_) {
      kill(-pid_, SIGKILL);
      killed_ = true;
      killed_at_ = Clock::now();
    }
  }
  // Whether the child is to be stopped: its context ended, or it broke a
  // limit of ours.
  bool ShouldStop() const { return lines_.overflowed || ctx_.Done(); }
  std::chrono::milliseconds FinishGrace() const {
    return lines_.overflowed ? std::chrono::milliseconds(0) : spec_.finish_grace;
  }
  // A supervisor is given time to end what it looks after; it kills the
  // child itself at once.
  std::chrono::milliseconds TermGrace() const {
    return supervised_ ? std::max(spec_.term_grace, kSupervisorGrace) : spec_.term_grace;
  }
  // The child is to be stopped: it first gets its finish grace to end on its
  // own, then SIGTERM (to the supervisor alone, when there is one, else the
  // group) and its grace, then the group gets SIGKILL; without either
  // period, SIGKILL at once.
  void Stop() {
    if (killed_) return;
    const auto now = Clock::now();
    if (!stopping_) {
      stopping_ = true;
      stop_at_ = now;
      if (spec_.hold_stdin) CloseFd(in_);
    }
    if (now < stop_at_ + FinishGrace()) return;
    if (TermGrace().count() > 0) {
      if (!terming_) {
        kill(supervised_ ? pid_ : -pid_, SIGTERM);
        terming_ = true;
        term_at_ = now;
        return;
      }
      if (now < term_at_ + TermGrace()) return;
    }
    Kill();
  }
  // Time until Stop's next step, for poll.
  int StepLeftMs() const {
    auto next = terming_ ? term_at_ + TermGrace() : stop_at_ + FinishGrace();
    return MsUntil(next);
  }
  static int MsUntil(Clock::time_point t) {
    auto left = t - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  // Whether the child has ended (it stays a zombie until Reap).
  bool HasExited() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }
  int PumpTimeoutMs() const;
  void ReadFrom(int& fd, bool is_out);

  const Context& ctx_;
  const ProcessSpec& spec_;
  ProcessResult& res_;
  const bool supervised_;
  LineSplitter lines_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, pidfd_ = -1;
  size_t in_written_ = 0;
  bool killed_ = false;
  Clock::time_point killed_at_;
  bool stopping_ = false;
  Clock::time_point stop_at_;
  bool terming_ = false;
  Clock::time_point term_at_;
  bool exited_ = false;
  Clock::time_point exited_at_;
};

bool Child::Start(const std::string& path, const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (int e = MakePipe(in); e != 0) {
    res_.error = Error("pipe: " + ErrnoText(e));
    return false;
  }
  if (int e = MakePipe(out); e != 0) {
    res_.error = Error("pipe: " + ErrnoText(e));
    close(in[0]), close(in[1]);
    return false;
  }
  if (int e = MakePipe(err); e != 0) {
    res_.error = Error("pipe: " + ErrnoText(e));
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return false;
  }
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (spec_.env) {
    for (const auto& e : *spec_.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  // Every set-up call is checked: a child started with half its set-up
  // (stdio not redirected, the wrong folder, signals blocked) would be
  // worse than none.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  bool have_fa = false, have_attr = false;
  int rc = posix_spawn_file_actions_init(&fa);
  if (rc == 0) have_fa = true, rc = SetChildFiles(&fa, in[0], out[1], err[1], spec_.cwd);
  if (rc == 0) rc = posix_spawnattr_init(&attr);
  if (rc == 0) have_attr = true, rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = SetChildSignals(&attr, POSIX_SPAWN_SETPGROUP);
  if (rc == 0 && in_ >= 0 && !spec_.stdin_data.empty() && fcntl(in_, F_SETFL, O_NONBLOCK) != 0)
    rc = errno;
  if (rc == 0) rc = posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), env);
  if (have_fa) posix_spawn_file_actions_destroy(&fa);
  if (have_attr) posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    res_.error = Error("fork/exec " + path + ": " + ErrnoText(rc));
    return false;
  }
  res_.started = true;
#if defined(__linux__) && defined(SYS_pidfd_open)
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
#endif
  if (spec_.stdin_data.empty() && !spec_.hold_stdin) CloseFd(in_);
  return true;
}

void Child::ReadFrom(int& fd, bool is_out) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    CloseFd(fd);
    if (is_out && spec_.on_stdout_line) lines_.Finish();
    return;
  }
  std::string_view data(buf, static_cast<size_t>(n));
  if (is_out) {
    if (spec_.on_stdout_line) lines_.Feed(data);
    else AppendTail(res_.out, data, spec_.keep_tail);
  } else {
    if (spec_.stderr_to) spec_.stderr_to->Write(data);
    else AppendTail(res_.err, data, spec_.keep_tail);
  }
}

// How long poll may wait for the next step: the end of a drain, of a stop
// step, or the context's deadline; without a pidfd, short naps so that the
// child's exit is still seen.
int Child::PumpTimeoutMs() const {
  int timeout;
  if (killed_) timeout = MsUntil(killed_at_ + kDrainAfterKill);
  else if (stopping_) timeout = StepLeftMs();
  else if (exited_) timeout = MsUntil(exited_at_ + kDrainAfterExit);
  else timeout = ctx_.PollTimeoutMs();
  if (!exited_ && pidfd_ < 0 && (timeout < 0 || timeout > kExitCheckMs)) timeout = kExitCheckMs;
  return timeout;
}

// Moves data until both output pipes are closed, stopping the child when
// the context ends or it breaks a limit, and killing the group once the
// child has exited and its output has had its time to drain.
void Child::Pump() {
  const int wake = ctx_.WakeFd();
  while (out_ >= 0 || err_ >= 0) {
    if (!killed_ && ShouldStop()) Stop();
    if (!exited_ && pidfd_ < 0 && HasExited()) {
      exited_ = true;
      exited_at_ = Clock::now();
    }
    if (killed_ && Clock::now() >= killed_at_ + kDrainAfterKill) break;
    if (!killed_ && exited_ && Clock::now() >= exited_at_ + kDrainAfterExit) Kill();
    pollfd fds[5];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1, i_pid = -1;
    if (out_ >= 0) i_out = n, fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) i_err = n, fds[n++] = {err_, POLLIN, 0};
    if (in_ >= 0 && in_written_ < spec_.stdin_data.size()) i_in = n, fds[n++] = {in_, POLLOUT, 0};
    if (pidfd_ >= 0 && !exited_) i_pid = n, fds[n++] = {pidfd_, POLLIN, 0};
    // An ended context keeps its wake descriptor readable: no use any more.
    if (!killed_ && !stopping_ && wake >= 0) fds[n++] = {wake, POLLIN, 0};
    int rc = poll(fds, static_cast<nfds_t>(n), PumpTimeoutMs());
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (i_pid >= 0 && fds[i_pid].revents) {
      exited_ = true;
      exited_at_ = Clock::now();
    }
    if (i_in >= 0 && fds[i_in].revents) {
      std::string_view rest = std::string_view(spec_.stdin_data).substr(in_written_);
      ssize_t w = write(in_, rest.data(), rest.size());
      if (w > 0) in_written_ += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) ||
          (in_written_ == spec_.stdin_data.size() && !spec_.hold_stdin))
        CloseFd(in_);
    }
    if (i_out >= 0 && fds[i_out].revents) ReadFrom(out_, true);
    if (i_err >= 0 && fds[i_err].revents) ReadFrom(err_, false);
  }
  CloseFd(in_);
  if (spec_.on_stdout_line) lines_.Finish();
  KeepTail(res_.out, spec_.keep_tail);
  KeepTail(res_.err, spec_.keep_tail);
}

// Waits for the child to end, still stopping it if the context ends first.
void Child::Reap() {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, killed_ ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      res_.error = Error("wait: " + ErrnoText(errno));
      return;
    }
    if (ShouldStop()) {
      Stop();
      if (killed_) continue;
    }
    pollfd fds[2];
    int n = 0;
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (!stopping_ && ctx_.WakeFd() >= 0) fds[n++] = {ctx_.WakeFd(), POLLIN, 0};
    int timeout = stopping_ ? StepLeftMs() : ctx_.PollTimeoutMs();
    if (pidfd_ < 0 && (timeout < 0 || timeout > kExitCheckMs)) timeout = kExitCheckMs;
    poll(fds, static_cast<nfds_t>(n), timeout);
  }
  if (WIFEXITED(status)) {
    res_.exit_code = WEXITSTATUS(status);
    if (res_.exit_code != 0) res_.error = Error("exit status " + std::to_string(res_.exit_code));
  } else if (WIFSIGNALED(status)) {
    res_.exit_code = -1;
    res_.signal = WTERMSIG(status);
    res_.error = Error("signal: " + SignalName(res_.signal));
  }
  if (lines_.overflowed) {
    res_.line_too_long = true;
    res_.error = Error(fmt::format("output line longer than {} bytes", spec_.max_line));
  }
}

ProcessResult RunChild(const Context& ctx, const ProcessSpec& spec, const std::string& program,
                       const std::vector<std::string>& args, bool supervised) {
  ProcessResult res;
  Child child(ctx, spec, res, supervised);
  if (!child.Start(program, args)) return res;
  child.Pump();
  child.Reap();
  return res;
}

// The environment a sandboxed child gets: `spec`'s (or ours), with its
// temporary folder named by every variable that tools read for one.
std::vector<std::string> SandboxEnv(const ProcessSpec& spec, const std::string& tmp) {
  std::vector<std::string> env;
  if (spec.env) {
    env = *spec.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  std::erase_if(env, [](const std::string& kv) {
    return kv.starts_with("TMPDIR=") || kv.starts_with("TMP=") || kv.starts_with("TEMP=");
  });
  for (const char* name : {"TMPDIR=", "TMP=", "TEMP="}) env.push_back(name + tmp);
  return env;
}

ProcessResult RunSandboxed(const Context& ctx, const ProcessSpec& spec, const std::string& path,
                           const std::vector<std::string>& supervisor) {
  ProcessResult res;
  if (supervisor.empty()) {
    res.error = Error("sandbox: no supervisor to run it in");
    return res;
  }
  const char* sys_tmp = getenv("TMPDIR");
  std::string tmp = std::string(sys_tmp && *sys_tmp ? sys_tmp : "/tmp") + "/worker-turn-XXXXXX";
  if (mkdtemp(tmp.data()) == nullptr) {
    res.error = Error("sandbox: temporary folder: " + ErrnoText(errno));
    return res;
  }
  ScopeGuard remove_tmp([&tmp] {
    std::error_code ignored;  // a folder left in the system's temporary folder harms nobody
    std::filesystem::remove_all(tmp, ignored);
  });
  ProcessSpec own = spec;
  own.env = SandboxEnv(spec, tmp);
  std::vector<std::string> writable = *spec.sandbox;
  writable.push_back(tmp);
  return RunChild(ctx, own, supervisor[0],
                  SupervisedArgv(supervisor, getpid(), path, spec.argv, writable), true);
}

}  // namespace

int SetChildSignals(posix_spawnattr_t* attr, short flags) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  int rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &defaults);
  if (rc == 0)
    rc = posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF));
  return rc;
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  int err = ENOENT;
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n, &err)) return n;
    return Fail(Error::Format("exec: \"{}\": stat {}: {}", n, n, ErrnoText(err)));
  }
  const char* path_env = getenv("PATH");
  std::string path = path_env ? path_env : "";
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string_view dir = std::string_view(path).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string cand = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, n);
    if (!n.empty() && IsExecutableFile(cand, &err)) return cand;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Fail(Error::Format("exec: \"{}\": executable file not found in $PATH", n));
}

namespace {

// `spec`'s environment (or ours) with its additions in place.
std::vector<std::string> MergedEnv(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (spec.env) {
    env = *spec.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const std::string& add : spec.env_add) {
    const std::string_view name = std::string_view(add).substr(0, add.find('=') + 1);
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(name); });
    env.push_back(add);
  }
  return env;
}

}  // namespace

ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec) {
  if (!spec.env_add.empty()) {
    ProcessSpec merged = spec;
    merged.env = MergedEnv(spec);
    merged.env_add.clear();
    return RunProcess(ctx, merged);
  }
  IgnoreSigpipe();
  ProcessResult res;
  if (auto e = ctx.Err()) {
    res.error = *e;
    return res;
  }
  if (spec.argv.empty()) {
    res.error = Error("exec: no command");
    return res;
  }
  auto path = LookPath(spec.argv[0]);
  if (!path) {
    res.error = path.error();
    return res;
  }
  if (!spec.cwd.empty()) {
    struct stat st;
    int e = stat(spec.cwd.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (e != 0) {
      res.error = Error("chdir " + spec.cwd + ": " + ErrnoText(e));
      return res;
    }
  }
  std::vector<std::string> supervisor =
      spec.supervised || spec.sandbox ? Supervisor() : std::vector<std::string>{};
  const bool supervised = !supervisor.empty();
  if (spec.sandbox) return RunSandboxed(ctx, spec, *path, supervisor);
  const std::string program = supervised ? supervisor[0] : *path;
  return RunChild(ctx, spec, program,
                  supervised ? SupervisedArgv(supervisor, getpid(), *path, spec.argv) : spec.argv,
                  supervised);
}

}  // namespace base
