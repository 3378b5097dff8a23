// What the end-to-end tests of whole runs share: reading a run's results
// from its events, and starting a worker in the background to signal it.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/strings.h"
#include "base/subprocess.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd::e2e {

inline std::string LastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

// The run's results by node id, from "run-finished" on the last line.
inline std::map<std::string, nlohmann::json> ResultsOf(const std::string& out) {
  std::map<std::string, nlohmann::json> by_id;
  auto e = nlohmann::json::parse(LastLine(out), nullptr, false);
  if (!e.is_object() || e.value("type", "") != "run-finished") return by_id;
  for (const auto& r : e["results"]) by_id[r.value("id", "")] = r;
  return by_id;
}

inline std::string StatusOf(const std::map<std::string, nlohmann::json>& results,
                            const std::string& id) {
  auto it = results.find(id);
  return it == results.end() ? "(none)" : it->second.value("status", "");
}

inline std::string ErrorOf(const std::map<std::string, nlohmann::json>& results,
                           const std::string& id) {
  auto it = results.find(id);
  return it == results.end() ? "" : it->second.value("error", "");
}

// Every event of `type` on stdout, in order.
inline std::vector<nlohmann::json> EventsOf(const std::string& out, const std::string& type) {
  std::vector<nlohmann::json> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_object() && e.value("type", "") == type) found.push_back(std::move(e));
  }
  return found;
}

// The first event of `type` on stdout, or null.
inline nlohmann::json EventOf(const std::string& out, const std::string& type) {
  auto all = EventsOf(out, type);
  return all.empty() ? nlohmann::json(nullptr) : all.front();
}

// The environment of a run whose agent is testdata/recording_agent.mjs: it
// appends each turn's label to <tools>/calls, and the node named `hang`
// records its pid in <tools>/pids and waits to be stopped.
inline std::map<std::string, std::optional<std::string>> RecordingAgentEnv(
    const std::string& tools, const std::string& hang) {
  return {{"ZUV_AGENT_RUNNER",
           std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/recording_agent.mjs"},
          {"CALLS_FILE", tools + "/calls"},
          {"PID_DIR", tools + "/pids"},
          {"HANG", hang}};
}

// The number a pid file holds, or -1 while it holds none (yet).
inline int PidIn(const std::string& text) {
  size_t end = 0;
  try {
    int pid = std::stoi(text, &end);
    return end > 0 ? pid : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// The agent turns a recording agent noted in <dir>/calls since the last
// call, in order ("a b c"); the file is emptied.
inline std::string TakeCalls(const std::string& dir) {
  const std::string file = dir + "/calls";
  std::string calls = testutil::Exists(file) ? testutil::ReadFile(file) : "";
  testutil::Sh(dir, "rm -f calls");
  std::string joined = base::Join(base::Split(calls, '\n'), " ");
  while (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return joined;
}

// The pid in the first <dir>/<prefix>*.pid to appear, waiting up to a
// minute; -1 when none did.
inline int AwaitPid(const std::string& dir, const std::string& prefix) {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    if (DIR* d = opendir(dir.c_str())) {
      std::string found;
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.starts_with(prefix) && name.ends_with(".pid")) found = name;
      }
      closedir(d);
      // A shell's `echo $$ >file` makes the file before it writes: an
      // empty one is not there yet.
      if (!found.empty())
        if (int pid = PidIn(testutil::ReadFile(dir + "/" + found)); pid > 0) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The worker's pid, once the shell that starts it has written it.
inline int AwaitWorkerPid(const std::string& file) {
  return testutil::AwaitFile(file) ? std::stoi(testutil::ReadFile(file)) : -1;
}

// Waits until `pid` is the worker and blocks SIGTERM (its signal watcher is
// armed), so that a signal from now on is the worker's to handle. Where there
// is no /proc, a tenth of a second stands in for it.
inline void AwaitSignalsArmed(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  if (!testutil::Exists("/proc/self/status")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(dir + "/status");
    for (std::string line; name == "worker" && std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
      if (blocked & (uint64_t{1} << (SIGTERM - 1))) return;
    }
    if (!testutil::Exists(dir)) return;  // already over
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A field of /proc/<pid>/status as a number: "Threads:" in decimal, the
// signal masks ("ShdPnd:", "SigBlk:") in hex; nullopt when there is none.
inline std::optional<uint64_t> ProcStatusField(int pid, std::string_view field, int base) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, base);
  return std::nullopt;
}

// Waits until `ready` holds, or `pid` is gone, checking every millisecond
// for up to 30 s. Where there is no /proc, a tenth of a second stands in.
template <typename Ready>
void AwaitProc(int pid, Ready ready) {
  if (!testutil::Exists("/proc/self/status")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  const std::string dir = "/proc/" + std::to_string(pid);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until && testutil::Exists(dir) && !ready();)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waits until the worker's signal watcher has taken the SIGTERM sent to
// it: the signal is no longer pending. A signal sent after this stays
// pending, as the watcher takes only one.
inline void AwaitSigtermTaken(int pid) {
  AwaitProc(pid, [pid] {
    auto pending = ProcStatusField(pid, "ShdPnd:", 16);
    return pending && !(*pending & (uint64_t{1} << (SIGTERM - 1)));
  });
}

// Sends SIGTERM to a worker that armed its signals and waits until the
// signal has cancelled its context: the watcher is a thread of its own that
// ends once it has, so the worker has one thread fewer. Only for a worker
// that is idle meanwhile (waiting for input), where no other thread comes
// or goes.
inline bool TerminateAndAwaitCancel(int pid) {
  auto threads = ProcStatusField(pid, "Threads:", 10);
  if (kill(pid, SIGTERM) != 0) return false;
  AwaitProc(pid, [&] {
    auto now = ProcStatusField(pid, "Threads:", 10);
    return threads && now && *now < *threads;
  });
  return true;
}

// A worker running in the background, started through a shell that records
// its pid first.
// A test that fails before the worker ended kills it on the way out,
// rather than waiting for it for ever in the future's destructor.
struct StartedWorker {
  std::future<base::ProcessResult> done;
  int pid = -1;

  StartedWorker() = default;
  StartedWorker(StartedWorker&&) = default;
  StartedWorker& operator=(StartedWorker&&) = default;
  ~StartedWorker() {
    if (done.valid() && pid > 0 && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      kill(pid, SIGKILL);
  }
};

inline StartedWorker StartWorkerSpec(base::ProcessSpec spec, const std::string& pid_file) {
  spec.argv.insert(spec.argv.begin(),
                   {"sh", "-c", R"(echo $$ >"$0.tmp" && mv "$0.tmp" "$0" && exec "$@")", pid_file});
  StartedWorker w;
  w.done = std::async(std::launch::async,
                      [spec] { return base::RunProcess(base::Context::Background(), spec); });
  w.pid = AwaitWorkerPid(pid_file);
  return w;
}

inline StartedWorker StartWorker(const WorkerCall& call, const std::string& pid_file) {
  base::ProcessSpec spec;
  spec.argv = {WORKER_BIN};
  spec.argv.insert(spec.argv.end(), call.args.begin(), call.args.end());
  spec.env = WorkerEnv(call.env);
  spec.cwd = call.cwd;
  return StartWorkerSpec(std::move(spec), pid_file);
}

}  // namespace cmd::e2e
