#include "base/subprocess.h"

#include "base/path.h"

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

#include <chrono>
#include <mutex>

#include <fmt/format.h>

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// How long the reader keeps draining pipes after the group was killed; a
// process that left the group could otherwise hold them open for ever.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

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

bool MakePipe(int fds[2]) {
#ifdef __linux__
  return pipe2(fds, O_CLOEXEC) == 0;
#else
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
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

// Splits streamed stdout into lines for the callback.
struct LineSplitter {
  const std::function<void(std::string_view)>& fn;
  std::string pending;
  void Feed(std::string_view data) {
    size_t nl;
    while ((nl = data.find('\n')) != std::string_view::npos) {
      if (pending.empty()) {
        fn(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        fn(pending);
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
    pending.append(data);
  }
  void Finish() {
    if (!pending.empty()) fn(pending);
    pending.clear();
  }
};

class Child {
 public:
  Child(const Context& ctx, const ProcessSpec& spec, ProcessResult& res)
      : ctx_(ctx), spec_(spec), res_(res), lines_{spec.on_stdout_line, {}} {}
  ~Child() {
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
    CloseFd(pidfd_);
  }

  bool Start(const std::string& path);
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
  // The context has ended: the child first gets its finish grace to end
  // on its own, then SIGTERM and its grace, then SIGKILL; without either
  // period, SIGKILL at once.
  void Stop() {
    if (killed_) return;
    const auto now = Clock::now();
    if (!stopping_) {
      stopping_ = true;
      stop_at_ = now;
    }
    if (now < stop_at_ + spec_.finish_grace) return;
    if (spec_.term_grace.count() > 0) {
      if (!terming_) {
        kill(-pid_, SIGTERM);
        terming_ = true;
        term_at_ = now;
        return;
      }
      if (now < term_at_ + spec_.term_grace) return;
    }
    Kill();
  }
  // Time until Stop's next step, for poll.
  int StepLeftMs() const {
    auto next = terming_ ? term_at_ + spec_.term_grace : stop_at_ + spec_.finish_grace;
    auto left = next - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  void ReadFrom(int& fd, bool is_out);

  const Context& ctx_;
  const ProcessSpec& spec_;
  ProcessResult& res_;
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
};

bool Child::Start(const std::string& path) {
  int in[2], out[2], err[2];
  if (!MakePipe(in)) {
    res_.error = Error("pipe: " + ErrnoText(errno));
    return false;
  }
  if (!MakePipe(out)) {
    res_.error = Error("pipe: " + ErrnoText(errno));
    close(in[0]), close(in[1]);
    return false;
  }
  if (!MakePipe(err)) {
    res_.error = Error("pipe: " + ErrnoText(errno));
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return false;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!spec_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec_.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : spec_.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (spec_.env) {
    for (const auto& e : *spec_.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  int rc = posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (rc != 0) {
    res_.error = Error("fork/exec " + path + ": " + ErrnoText(rc));
    return false;
  }
  res_.started = true;
  fcntl(in_, F_SETFL, O_NONBLOCK);
  if (spec_.stdin_data.empty()) CloseFd(in_);
#if defined(__linux__) && defined(SYS_pidfd_open)
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
#endif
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
    else res_.out.append(data);
  } else {
    if (spec_.stderr_to) spec_.stderr_to->Write(data);
    else res_.err.append(data);
  }
}

// Moves data until both output pipes are closed, killing the group when the
// context ends.
void Child::Pump() {
  const int wake = ctx_.WakeFd();
  while (out_ >= 0 || err_ >= 0) {
    if (!killed_ && ctx_.Done()) Stop();
    int timeout = -1;
    if (killed_) {
      auto left = killed_at_ + kDrainAfterKill - Clock::now();
      if (left <= Clock::duration::zero()) break;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (stopping_) {
      timeout = StepLeftMs();
    } else {
      timeout = ctx_.PollTimeoutMs();
    }
    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_ >= 0) i_out = n, fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) i_err = n, fds[n++] = {err_, POLLIN, 0};
    if (in_ >= 0) i_in = n, fds[n++] = {in_, POLLOUT, 0};
    // An ended context keeps its wake descriptor readable: no use any more.
    if (!killed_ && !stopping_ && wake >= 0) fds[n++] = {wake, POLLIN, 0};
    int rc = poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (i_in >= 0 && fds[i_in].revents) {
      std::string_view rest = std::string_view(spec_.stdin_data).substr(in_written_);
      ssize_t w = write(in_, rest.data(), rest.size());
      if (w > 0) in_written_ += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_written_ == spec_.stdin_data.size())
        CloseFd(in_);
    }
    if (i_out >= 0 && fds[i_out].revents) ReadFrom(out_, true);
    if (i_err >= 0 && fds[i_err].revents) ReadFrom(err_, false);
  }
  CloseFd(in_);
  if (spec_.on_stdout_line) lines_.Finish();
}

// Waits for the child to end, still killing it if the context ends first.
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
    if (ctx_.Done()) {
      Stop();
      if (killed_) continue;
    }
    pollfd fds[2];
    int n = 0;
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    if (!stopping_ && ctx_.WakeFd() >= 0) fds[n++] = {ctx_.WakeFd(), POLLIN, 0};
    int timeout = stopping_ ? StepLeftMs() : ctx_.PollTimeoutMs();
    if (pidfd_ < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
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
}

}  // namespace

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

ProcessResult RunProcess(const Context& ctx, const ProcessSpec& spec) {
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
  Child child(ctx, spec, res);
  if (!child.Start(*path)) return res;
  child.Pump();
  child.Reap();
  return res;
}

}  // namespace base
