// Runs the built worker program for the end-to-end tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"

extern char** environ;

namespace cmd::e2e {

struct WorkerRun {
  int code = -1;
  std::string out;
  std::string err;
};

struct WorkerCall {
  std::vector<std::string> args{};
  std::string stdinData{};
  std::string cwd = "/";
  // Set (or, with nullopt, removed) on top of the test's environment, from
  // which every variable the worker reads has been removed first.
  std::map<std::string, std::optional<std::string>> env{};
  // Receives stderr as it comes instead of capturing it.
  base::Output* stderrTo = nullptr;
  // Runs the worker through this command (one that drops privileges, say).
  std::vector<std::string> wrapper{};
};

inline std::vector<std::string> workerEnv(
    const std::map<std::string, std::optional<std::string>>& extra) {
  static const char* const kOwn[] = {"ZUV_NODE",      "ZUV_AGENT_RUNNER", "ZUV_HEADLESS_RUNNER",
                                     "MODEL_WORKER",  "MODEL_PLANNER",    "PWD"};
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* k : kOwn) vars.erase(k);
  for (const auto& [k, v] : extra) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

inline WorkerRun runWorker(const WorkerCall& call,
                           const base::Context& ctx = base::Context::Background()) {
  base::ProcessSpec spec;
  spec.argv = call.wrapper;
  spec.argv.push_back(WORKER_BIN);
  spec.argv.insert(spec.argv.end(), call.args.begin(), call.args.end());
  spec.env = workerEnv(call.env);
  spec.cwd = call.cwd;
  spec.stdin_data = call.stdinData;
  spec.stderr_to = call.stderrTo;
  base::ProcessResult r = base::RunProcess(ctx, spec);
  return WorkerRun{r.exit_code, std::move(r.out), std::move(r.err)};
}

}  // namespace cmd::e2e

#include <condition_variable>
#include <mutex>

namespace cmd::e2e {

// Collects what is written and lets a test wait for a text to show up.
class WatchedOutput : public base::Output {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    buf_.append(bytes);
    cv_.notify_all();
  }
  // True when `text` appeared within a minute.
  bool Await(const std::string& text, size_t times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return count(text) >= times; });
  }
  std::string str() {
    std::lock_guard lock(mu_);
    return buf_;
  }

 private:
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = buf_.find(text); at != std::string::npos; at = buf_.find(text, at + 1)) ++n;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
};

// True for "YYYY-MM-DDTHH:MM:SS.mmmZ".
inline bool isStamp(std::string_view s) {
  constexpr std::string_view shape = "0000-00-00T00:00:00.000Z";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = shape[i] == '0' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Event stamps replaced by "T", so that whole lines can be compared.
inline std::string stampsOut(std::string s) {
  const std::string key = R"("t":")";
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
    size_t start = at + key.size();
    if (isStamp(std::string_view(s).substr(start, 24))) s.replace(start, 24, "T");
  }
  return s;
}

}  // namespace cmd::e2e
