// Runs the built worker program for the end-to-end tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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
  std::string stdin_data{};
  std::string cwd = "/";
  // Set (or, with nullopt, removed) on top of the test's environment, from
  // which every variable the worker reads has been removed first.
  std::map<std::string, std::optional<std::string>> env{};
  // Receives stderr as it comes instead of capturing it.
  base::Output* stderr_to = nullptr;
  // Runs the worker through this command (one that drops privileges, say).
  std::vector<std::string> wrapper{};
  // Another copy of the program (LoneWorker, an installed one); empty: the
  // one this build made.
  std::string program{};
};

inline std::vector<std::string> WorkerEnv(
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
  vars.erase("ZUV_SANDBOX_ALLOW");
  for (const auto& [k, v] : extra) {
    if (v) vars[k] = *v;
    else vars.erase(k);
  }
  // The test agents record pids and calls outside their worktrees, where
  // the sandbox lets them write only when told.
  std::string allow;
  for (const char* k : {"PID_DIR", "PID_FILE", "CALLS_FILE", "PROMPT_LOG"}) {
    auto it = vars.find(k);
    if (it == vars.end() || it->second.empty()) continue;
    const std::string& p = it->second;
    const bool file = std::string_view(k).ends_with("FILE") || std::string_view(k) == "PROMPT_LOG";
    allow += (allow.empty() ? "" : ":") + (file ? p.substr(0, p.rfind('/')) : p);
  }
  if (!allow.empty() && !vars.count("ZUV_SANDBOX_ALLOW")) vars["ZUV_SANDBOX_ALLOW"] = allow;
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

inline WorkerRun RunWorker(const WorkerCall& call,
                           const base::Context& ctx = base::Context::Background()) {
  base::ProcessSpec spec;
  spec.argv = call.wrapper;
  spec.argv.push_back(call.program.empty() ? std::string(WORKER_BIN) : call.program);
  spec.argv.insert(spec.argv.end(), call.args.begin(), call.args.end());
  spec.env = WorkerEnv(call.env);
  spec.cwd = call.cwd;
  spec.stdin_data = call.stdin_data;
  spec.stderr_to = call.stderr_to;
  base::ProcessResult r = base::RunProcess(ctx, spec);
  return WorkerRun{r.exit_code, std::move(r.out), std::move(r.err)};
}

// A copy of the built program in a folder of its own, with no agent-runner
// anywhere above or beside it: from the build folder it would find this
// checkout's. Made once per test program; returns its path.
inline std::string LoneWorker() {
  static const std::string kPath = [] {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "lone-worker-XXXXXX").string();
    const char* dir = ::mkdtemp(tmpl.data());
    if (dir == nullptr) return std::string(WORKER_BIN);
    const std::string copy = std::string(dir) + "/worker";
    std::error_code ec;
    fs::create_hard_link(WORKER_BIN, copy, ec);
    if (ec) fs::copy_file(WORKER_BIN, copy, ec);
    // Removed when the test program ends.
    static const std::string kRemoveAtExit = dir;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(kRemoveAtExit, ignored);
    });
    return ec ? std::string(WORKER_BIN) : copy;
  }();
  return kPath;
}

// True for "YYYY-MM-DDTHH:MM:SS.mmmZ".
inline bool IsStamp(std::string_view s) {
  constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = kShape[i] == '0' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// Event stamps replaced by "T", so that whole lines can be compared.
inline std::string StampsOut(std::string s) {
  const std::string key = R"("t":")";
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 1)) {
    size_t start = at + key.size();
    if (IsStamp(std::string_view(s).substr(start, 24))) s.replace(start, 24, "T");
  }
  return s;
}

}  // namespace cmd::e2e

namespace cmd::e2e {

// True for "HH:MM:SS" (digits and colons).
inline bool IsClock(std::string_view s) {
  if (s.size() != 8) return false;
  for (size_t i = 0; i < 8; ++i)
    if (i == 2 || i == 5 ? s[i] != ':' : (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// True for a duration as the summary writes it: "850ms", "12.3s", "4m05s".
inline bool IsShortDuration(std::string_view s) {
  auto digits = [&](size_t& at) {
    size_t start = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    return at > start;
  };
  size_t at = 0;
  if (!digits(at)) return false;
  std::string_view rest = s.substr(at);
  if (rest == "ms" || rest == "s") return true;
  if (rest.starts_with('.') || rest.starts_with('m')) {
    ++at;
    return digits(at) && s.substr(at) == "s";
  }
  return false;
}

// Every "HH:MM:SS [" made literal, and every duration ("850ms", "1.2s")
// that stands after a space or at the start replaced by "D".
inline std::string MaskTimes(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (i + 10 <= s.size() && IsClock(std::string_view(s).substr(i, 8)) && s.compare(i + 8, 2, " [") == 0) {
      out += "HH:MM:SS [";
      i += 10;
      continue;
    }
    if ((i == 0 || s[i - 1] == ' ' || s[i - 1] == '(') && s[i] >= '0' && s[i] <= '9') {
      size_t end = i;
      while (end < s.size() && s[end] != ' ' && s[end] != '\n' && s[end] != ')') ++end;
      if (IsShortDuration(std::string_view(s).substr(i, end - i))) {
        out += "D";
        i = end;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace cmd::e2e
