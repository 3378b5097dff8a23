/*
 * Runs child processes under a clock and turns their times into table rows. Spawn does the real
 * work: MustSpawn adds the exit check, Sh puts a shell script on top of that, and the repository
 * helpers are scripts passed to Sh. Failures end in Die, which exits the whole benchmark, so
 * callers get back only usable figures.
 */
#include "harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace bench {

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // An even count averages the middle two: 1, 2, 4, 9 gives 3.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Die(std::string_view why) {
  fmt::print(stderr, "bench: {}\n", why);
  std::exit(1);
}

// A child killed by a signal did not exit, so it fails here whatever its status bits hold.
bool ChildRun::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

namespace {

// The pointers lead into the given strings, which must outlive the result and stay unmodified. The
// closing null marks the end of the list for posix_spawnp.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& x) {
      // Compares names with their "=" included, so an extra PATH=/x replaces PATH=/bin but leaves
      // PATH_INFO=1 alone. Dropping the inherited entry avoids handing the child two values for
      // one name.
      return kv.substr(0, kv.find('=') + 1) == std::string_view(x).substr(0, x.find('=') + 1);
    });
    if (!replaced) env.emplace_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

ChildRun Spawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  std::vector<std::string> args = argv, env = Environment(opts.env);
  std::vector<char*> argp = Pointers(args), envp = Pointers(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!opts.stdout_path.empty())
    posix_spawn_file_actions_addopen(&fa, 1, opts.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!opts.stderr_path.empty())
    posix_spawn_file_actions_addopen(&fa, 2, opts.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so with the folder change last, relative output
  // paths resolve against the parent's folder.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  ChildRun run;
  pid_t pid;
  auto t0 = Clock::now();
  int err = posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns its error number instead of setting errno.
  if (err != 0) Die(fmt::format("spawn {}: {}", argv[0], std::strerror(err)));
  struct rusage ru;
  // wait4 reports the resource usage of this one child, where getrusage would combine the children
  // reaped so far. A wait interrupted by a signal is retried.
  while (wait4(pid, &run.status, 0, &ru) < 0) {
    if (errno != EINTR) Die(fmt::format("wait {}: {}", argv[0], std::strerror(errno)));
  }
  run.ms = Millis(Clock::now() - t0);
  run.maxrss_kb = ru.ru_maxrss;
  return run;
}

ChildRun MustSpawn(const std::vector<std::string>& argv, const SpawnOptions& opts) {
  ChildRun run = Spawn(argv, opts);
  if (!run.ok()) {
    std::string cmd;
    for (const std::string& a : argv) cmd += " " + a;
    Die(fmt::format("failed (status {}):{}", run.status, cmd));
  }
  return run;
}

void Sh(const std::string& cwd, const std::string& script) {
  SpawnOptions opts;
  opts.cwd = cwd;
  opts.stderr_path = "";  // inherited
  MustSpawn({"sh", "-ec", script}, opts);
}

void Print(const Row& r) {
  fmt::print("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", r.row, r.compared, r.worker, r.floor, r.ratio, r.goal,
             r.met ? "met" : "MISSED");
  // Sends each row out as soon as it is measured, even when stdout is a pipe or file and would
  // otherwise be buffered.
  std::fflush(stdout);
}

namespace {

double BatchMean(const std::function<double()>& once, int n) {
  double total = 0;
  for (int i = 0; i < n; ++i) total += once();
  return total / n;
}

}  // namespace

// Judges the difference of the medians, not their ratio: 12 ms over a floor of 9.5 ms prints
// "1.26x, +2.50 ms" and meets a goal of 3 ms. Both batches and per_batch must be positive, or
// there is nothing to average.
void MeasureOverhead(const OverheadRow& r, const std::function<double()>& ours,
                     const std::function<double()>& floor) {
  BatchMean(ours, 3);  // warm the page cache
  BatchMean(floor, 3);
  std::vector<double> o, f;
  for (int b = 0; b < r.batches; ++b) {
    o.push_back(BatchMean(ours, r.per_batch));
    f.push_back(BatchMean(floor, r.per_batch));
  }
  const double mo = Median(o), mf = Median(f), extra = mo - mf;
  Print({.row = r.row,
         .compared = r.compared,
         .worker = FormatMs(mo),
         .floor = FormatMs(mf),
         .ratio = fmt::format("{:.2f}x, +{:.2f} ms", mo / mf, extra),
         .goal = fmt::format("< +{:.0f} ms", r.goal_ms),
         .met = extra < r.goal_ms});
}

// Precision depends on size: 1234 gives "1.23 s", 12.3 gives "12 ms" and 9.5 gives "9.50 ms".
std::string FormatMs(double ms) {
  if (ms >= 1000) return fmt::format("{:.2f} s", ms / 1000);
  if (ms >= 10) return fmt::format("{:.0f} ms", ms);
  return fmt::format("{:.2f} ms", ms);
}

std::string FormatBytes(double bytes) {
  if (bytes >= 1e9) return fmt::format("{:.2f} GB", bytes / 1e9);
  return fmt::format("{:.1f} MB", bytes / 1e6);
}

// The identity is set in the repository itself, so commits work on a machine without a global git
// configuration.
std::string MakeRepo(const std::string& dir) {
  Sh(dir,
     "git init -q --bare origin.git\n"
     "git init -q -b main repo\n"
     "cd repo\n"
     "git config user.email bench@example.com\n"
     "git config user.name Bench\n"
     "echo hello >README.md\n"
     "git add README.md\n"
     "git commit -q -m init\n"
     "git remote add origin " + testutil::ShellQuote(dir + "/origin.git") + "\n"
     "git push -q -u origin main\n");
  return dir + "/repo";
}

std::string ChainsDag(int nodes, int chain) {
  std::string doc = "{\"nodes\":[";
  for (int i = 1; i <= nodes; ++i) {
    // With chain = 4, n1 and n5 start chains and have no dependency, while n4 depends on n3.
    std::string deps = (i - 1) % chain != 0 ? fmt::format("\"n{}\"", i - 1) : "";
    doc += fmt::format("{}{{\"id\":\"n{}\",\"prompt\":\"Append a line to notes.txt\",\"dependsOn\":[{}]}}",
                       i > 1 ? "," : "", i, deps);
  }
  return doc + "]}";
}

std::string AbsoluteWorker(const char* arg) {
  char* path = realpath(arg, nullptr);
  if (path == nullptr) Die(fmt::format("no worker at {}", arg));
  std::string worker = path;
  // realpath allocated this buffer with malloc; the string above holds its own copy.
  free(path);
  return worker;
}

Args::Args(int argc, char** argv, std::string usage, int required)
    : argc_(argc), argv_(argv), usage_(std::move(usage)) {
  // argc includes the program name, so one required argument needs an argc of at least 2.
  if (argc_ <= required) Die(usage_);
}

int Args::Count(int i, int fallback) const {
  if (i >= argc_) return fallback;
  char* end = nullptr;
  long n = std::strtol(argv_[i], &end, 10);
  // Rejects text without digits, trailing characters as in "12x", zero, negatives and values too
  // large for int.
  if (end == argv_[i] || *end != '\0' || n <= 0 || n > INT_MAX) Die(usage_);
  return static_cast<int>(n);
}

std::string Args::Worker() const { return AbsoluteWorker(argv_[1]); }

// The count must match exactly, so surplus branches under the prefix fail as well as absent ones.
void MustHavePushed(const std::string& dir, std::string_view prefix, int count) {
  Sh(dir, fmt::format("test \"$(git -C origin.git for-each-ref refs/heads/{} | wc -l)\" -eq {}",
                             prefix, count));
}

std::vector<std::string> InstantAgentEnv() {
  return {"ZUV_NODE=sh", "ZUV_AGENT_RUNNER=" + std::string(BENCH_DIR) + "/orchestration/agent.sh"};
}

}  // namespace bench
