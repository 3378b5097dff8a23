#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "agent/runner.h"
#include "base/json.h"
#include "base/path.h"
#include "gitx/git.h"
#include "runner/runner.h"

namespace runner {

namespace {

constexpr char kMissingSource[] = "start request missing a valid source { type, value }";

// Decodes a source value that must be a JSON string; null decodes to "".
// An empty raw text is a value that was never given.
base::Result<std::string> DecodeString(const std::string& raw, const std::string& what) {
  if (raw.empty()) return base::Fail(what + ": unexpected end of JSON input");
  auto v = base::json::Parse(raw);
  if (!v) return base::Fail(base::Error::Wrap(what + ": ", v.error()));
  if (v->is_null()) return std::string();
  if (!v->is_string())
    return base::Fail(base::Error::Wrap(
        what + ": ", base::Error(fmt::format("json: cannot unmarshal {} into a string",
                                             base::json::KindName(*v)))));
  return v->get<std::string>();
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return base::Fail(fmt::format("read {}: input/output error", path));
  return ss.str();
}

}  // namespace

base::Result<dag::DAG> ResolveDag(const base::Context& ctx, const model::Options& opts,
                                  const Source& src, const Config& cfg, base::Output& logw) {
  std::string root = TRY(gitx::RepoRoot(ctx, opts.Repo));
  return resolveDagRoot(ctx, opts, root, src, cfg, logw);
}

base::Result<dag::DAG> resolveDagRoot(const base::Context& ctx, const model::Options& opts,
                                      const std::string& root, const Source& src,
                                      const Config& cfg, base::Output& logw) {
  if (src.Type == "goal") {
    std::string goal = TRY(DecodeString(src.Value, "goal source value must be a string"));
    return resolveGoalDag(ctx, opts, root, goal, cfg, logw);
  }
  if (src.Type == "dagFile") {
    std::string path = TRY(DecodeString(src.Value, "dagFile source value must be a path string"));
    std::string data = TRY(ReadWholeFile(path));
    return dag::ParseAndValidate(data);
  }
  if (src.Type == "dagInline") return dag::ParseAndValidate(src.Value);
  return base::Fail(kMissingSource);
}

base::Result<dag::DAG> resolveGoalDag(const base::Context& ctx, const model::Options& opts,
                                      const std::string& root, const std::string& goal,
                                      const Config& cfg, base::Output& logw) {
  agent::Runner client{cfg.NodeBin, cfg.AgentRunnerScript, std::nullopt, &logw,
                       opts.TurnTimeout};
  base::json::Object req{
      {"cmd", "plan"},
      {"message", goal},
      {"opts", base::json::Object{{"repo", root}, {"base", opts.Base}, {"inheritMcp", opts.InheritMcp}}},
  };
  // The last line of each kind wins.
  std::string planError;
  std::string planned;
  auto onLine = [&](std::string_view line) {
    auto v = base::json::Parse(line);
    if (!v || !v->is_object()) return;
    const std::string* type = base::json::StringAt(*v, "type");
    if (!type) return;
    if (*type == "plan-error") {
      if (const std::string* m = base::json::StringAt(*v, "message")) planError = *m;
    } else if (*type == "plan-result") {
      auto it = v->find("dag");
      planned = it == v->end() ? std::string() : it->dump();
    }
  };
  base::Status st = client.Forward(ctx, base::json::Value(std::move(req)), onLine);
  if (!planError.empty()) return base::Fail(planError);
  if (!st) return base::Fail(st.error());
  if (!planned.empty()) return dag::ParseAndValidate("{\"nodes\":" + planned + "}");
  return base::Fail("planner did not produce a DAG");
}

}  // namespace runner
