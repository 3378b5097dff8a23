#include "agent/sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "base/path.h"
#include "base/strings.h"

namespace agent {

namespace {

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : "";
}

}  // namespace

std::vector<std::string> SharedWritable(const std::vector<std::string>& allow) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& path) {
    if (!path.empty() && path.starts_with('/')) out.push_back(base::CleanPath(path));
  };
  if (const std::string home = Env("HOME"); !home.empty()) {
    // Claude Code keeps its settings file beside its folder, and writes a
    // backup of it there.
    for (const char* rel : {".claude", ".claude.json", ".claude.json.backup", ".codex", ".gemini",
                            ".cache", ".npm"})
      add(home + "/" + rel);
  }
  for (const char* var : {"CODEX_HOME", "CLAUDE_CONFIG_DIR", "XDG_CACHE_HOME", "npm_config_cache"})
    add(Env(var));
  add("/dev/shm");
  // Relative entries are the caller's, not the worktree's.
  for (const std::string& a : base::Split(Env("ZUV_SANDBOX_ALLOW"), ':'))
    if (!a.empty()) add(base::AbsOr(a));
  for (const std::string& a : allow) add(base::AbsOr(a));
  return out;
}

void MakeAgentStateFolders() {
  const std::string home = Env("HOME");
  if (home.empty() || !home.starts_with('/')) return;
  // Best effort: a folder that cannot be made is a session that cannot be
  // resumed, and the retry then starts afresh and says so.
  for (const char* rel : {".claude", ".codex", ".gemini"}) ::mkdir((home + "/" + rel).c_str(), 0700);
}

}  // namespace agent
