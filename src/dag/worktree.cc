/*
 * Turns the JSON value of "worktree" into a WorktreePrep, checks the paths and time limit in it,
 * and merges one WorktreePrep into another. Decoding judges only JSON types: a path such as "../x"
 * or a limit of 0 decodes without error and is refused by CheckWorktreePrep. A missing or null
 * member keeps the struct's default. Both steps stop at the first problem and name the field it is
 * in.
 */
#include "dag/worktree.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace dag {

namespace {

base::Error TypeError(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return base::Error::Format("json: cannot unmarshal {} into field \"worktree.{}\" of type {}",
                             base::json::KindName(v), field, want);
}

// A missing key and an explicit null both give an empty list; a lone string is an error, not a
// list of one.
base::Result<std::vector<std::string>> Strings(const nlohmann::json& obj, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = base::json::Field(obj, key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return base::Fail(TypeError(*v, key, "array of strings"));
  for (const nlohmann::json& e : *v) {
    // Each earlier element was pushed, so out.size() is the index of the failing one: [".env",3]
    // under "copy" is reported as copy[1].
    if (!e.is_string())
      return base::Fail(TypeError(e, fmt::format("{}[{}]", key, out.size()), "string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Keeps the order of first appearance. The search also sees what this loop has just added, so
// repeats within `more` are dropped too.
void AppendNew(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const std::string& p : more)
    if (std::find(into.begin(), into.end(), p) == into.end()) into.push_back(p);
}

base::Status CheckPath(std::string_view list, size_t i, const std::string& path) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Error::Format("worktree.{}[{}] {}: {}", list, i, base::Quote(path), why));
  };
  if (path.empty()) return bad("a path may not be empty");
  if (path.starts_with('/')) return bad("a path inside the repository, not an absolute one");
  // Whole parts are compared, at any depth: "a/../b" is refused though it would resolve inside the
  // repository, while ".gitignore" and "..a" pass.
  for (const std::string& part : base::Split(path, '/')) {
    if (part == "..") return bad("a path inside the repository, without \"..\"");
    if (part == ".git") return bad("git's own files are not the project's");
  }
  return {};
}

}  // namespace

base::Result<WorktreePrep> DecodeWorktreePrep(const nlohmann::json& v) {
  WorktreePrep prep;
  if (v.is_null()) return prep;
  if (!v.is_object())
    return base::Fail(base::Error::Format(
        "json: cannot unmarshal {} into field \"worktree\" of type object", base::json::KindName(v)));
  prep.link = TRY(Strings(v, "link"));
  prep.copy = TRY(Strings(v, "copy"));
  prep.setup_key = TRY(Strings(v, "setupKey"));
  if (const nlohmann::json* s = base::json::Field(v, "setup"); s && !s->is_null()) {
    if (!s->is_string()) return base::Fail(TypeError(*s, "setup", "string"));
    prep.setup = s->get<std::string>();
  }
  if (const nlohmann::json* t = base::json::Field(v, "setupTimeoutMs"); t && !t->is_null()) {
    // A number with a fraction or exponent, such as 5000.0, is parsed as floating point and
    // refused here.
    if (!t->is_number_integer()) return base::Fail(TypeError(*t, "setupTimeoutMs", "int64"));
    prep.setup_timeout_ms = t->get<int64_t>();
  }
  return prep;
}

base::Status CheckWorktreePrep(const WorktreePrep& prep) {
  for (size_t i = 0; i < prep.link.size(); ++i) TRY(CheckPath("link", i, prep.link[i]));
  for (size_t i = 0; i < prep.copy.size(); ++i) TRY(CheckPath("copy", i, prep.copy[i]));
  for (size_t i = 0; i < prep.setup_key.size(); ++i)
    TRY(CheckPath("setupKey", i, prep.setup_key[i]));
  if (prep.setup_timeout_ms <= 0)
    return base::Fail(
        base::Error::Format("worktree.setupTimeoutMs {}: must be positive", prep.setup_timeout_ms));
  return {};
}

void MergeWorktreePrep(WorktreePrep& into, const WorktreePrep& more) {
  AppendNew(into.link, more.link);
  AppendNew(into.copy, more.copy);
  AppendNew(into.setup_key, more.setup_key);
  if (!more.setup.empty()) into.setup = more.setup;
  // A limit counts as given when it differs from the struct's default. Merging a value that sets
  // only `setup` into one with a limit of 5000 therefore leaves 5000 in place.
  if (more.setup_timeout_ms != WorktreePrep{}.setup_timeout_ms)
    into.setup_timeout_ms = more.setup_timeout_ms;
}

}  // namespace dag
