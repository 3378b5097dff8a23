#include "cmd/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cmd {

std::string envOr(const char* key, std::string_view def) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

std::string nodeBin() { return envOr("ZUV_NODE", kDefaultNode); }

namespace {

bool sameFile(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Result<std::string> getwd() {
  // $PWD keeps the name the user sees when the folder is reached by a link.
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/' && sameFile(pwd, ".")) return std::string(pwd);
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return base::Fail("getwd: " + errnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

std::string mustCwd() {
  auto wd = getwd();
  return wd ? *wd : ".";
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

base::Result<std::string> absPath(std::string_view p) {
  if (!p.empty() && p[0] == '/') return cleanPath(p);
  std::string wd = TRY(getwd());
  return cleanPath(wd + "/" + std::string(p));
}

std::string absOr(std::string_view p) {
  auto a = absPath(p);
  return a ? *a : std::string(p);
}

std::optional<std::string> searchUp(const std::string& start, std::string_view sub,
                                    std::string_view file) {
  std::string dir = start;
  for (;;) {
    std::string cand = cleanPath(dir + "/" + std::string(sub) + "/" + std::string(file));
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return cand;
    std::string parent = dirOf(dir);
    if (parent == dir) return std::nullopt;
    dir = parent;
  }
}

base::Result<std::string> resolveScript(const std::string& flagVal, const ScriptLookup& how) {
  if (!flagVal.empty()) return absPath(flagVal);
  if (std::string v = envOr(how.envKey, ""); !v.empty()) return v;
  if (auto wd = getwd()) {
    if (auto found = searchUp(*wd, how.sub, how.file)) return *found;
  }
  return base::Fail(how.missing);
}

base::Result<std::string> resolveAgentRunner(const std::string& flagVal) {
  static constexpr ScriptLookup kAgentRunner{
      "ZUV_AGENT_RUNNER", "agent-runner", "index.mjs",
      "could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner"};
  return resolveScript(flagVal, kAgentRunner);
}

base::Result<runner::Config> runnerConfig(const std::string& agentRunnerFlag) {
  std::string script = TRY(resolveAgentRunner(agentRunnerFlag));
  return runner::Config{
      .NodeBin = nodeBin(),
      .AgentRunnerScript = std::move(script),
      .ModelWorker = envOr("MODEL_WORKER", kDefaultModel),
      .ModelReviewer = envOr("MODEL_PLANNER", kDefaultModel),
  };
}

}  // namespace cmd
