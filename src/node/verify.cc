#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/shell.h"
#include "base/strings.h"
#include "gitx/git.h"
#include "node/executor.h"
#include "node/reach.h"

namespace node {

namespace {

constexpr size_t kCommandOutputMax = 4000;
constexpr size_t kDiffMax = 200000;
// A verdict is one short paragraph; a reviewer told to write one gets no
// say over how much memory the worker takes to read it.
constexpr size_t kVerdictMax = 16 << 20;

// Six %s in order: title, prompt, what "pass" means, the change section, the
// place word, the verdict file's path.
constexpr std::string_view kReviewerPrompt =
    "You are an adversarial code reviewer. Judge whether the change below satisfies the task.\n"
    "\n"
    "TASK:\n"
    "%s\n"
    "%s\n"
    "\n"
    "WHAT \"PASS\" MEANS:\n"
    "%s\n"
    "\n"
    "%s\n"
    "\n"
    "You may read files in this %s to confirm. Then write %s with EXACTLY:\n"
    "{ \"pass\": true|false, \"feedback\": \"one paragraph; if fail, the specific, actionable "
    "reasons\" }\n"
    "Write only that file. Do not modify any source.";

constexpr char kNoVerdict[] = "reviewer did not emit a verdict; treating as fail.";
constexpr char kBadVerdict[] = "reviewer verdict was not valid JSON; treating as fail.";

// Fills the %s of `tmpl` in order; the values are never scanned for more.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// What a failed command really printed: its own stderr, else its stdout
// (test runners often report there), else why it failed.
const std::string& CommandOutput(const base::CommandResult& r) {
  if (!base::IsBlank(r.CapturedStderr)) return r.CapturedStderr;
  if (!base::IsBlank(r.Stdout)) return r.Stdout;
  return r.Stderr;
}

// The verdict as a record: keys matched exactly, then in any letter case;
// null counts as absent; wrong types make the whole file invalid.
std::optional<verifyResult> DecodeVerdict(std::string_view text) {
  auto doc = base::json::Parse(text);
  if (!doc) return std::nullopt;
  if (doc->is_null()) return verifyResult{};
  if (!doc->is_object()) return std::nullopt;
  auto pass = base::json::GetBool(*doc, "pass");
  auto feedback = base::json::GetString(*doc, "feedback");
  if (!pass || !feedback) return std::nullopt;
  return verifyResult{pass->value_or(false), feedback->value_or("")};
}

std::string ChangeSection(const base::Context& ctx, const model::Options& opts,
                          const std::string& cwd, const std::optional<fsx::Changed>& changed) {
  if (changed)
    return "CHANGED FILES (edited directly in this folder — open them to inspect):\n" +
           changedListing(*changed);
  // A failed diff still shows the headline with whatever git printed.
  std::string diff = gitx::RunRaw(ctx, cwd, {"diff", opts.Base + "...HEAD"}).out;
  if (diff.size() > kDiffMax) diff.resize(kDiffMax);
  return fmt::format("DIFF ({}...HEAD):\n{}", opts.Base, diff);
}

}  // namespace

std::string tail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(s.size() - n));
}

std::string changedListing(const fsx::Changed& c) {
  std::vector<std::string> sections;
  auto section = [&sections](const char* title, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::string s = std::string(title) + ":";
    for (const auto& p : paths) s += "\n  " + p;
    sections.push_back(std::move(s));
  };
  section("Added", c.Added);
  section("Modified", c.Modified);
  section("Deleted", c.Deleted);
  if (sections.empty()) return "(no files changed)";
  return base::Join(sections, "\n");
}

base::Result<verifyResult> Executor::verifyNode(const base::Context& ctx,
                                                const model::Options& opts,
                                                const std::string& root, const dag::Node& node,
                                                const std::string& cwd,
                                                const std::optional<fsx::Changed>& changed,
                                                const std::vector<std::string>& reach) const {
  if (!node.Verify) return verifyResult{true, ""};
  const dag::Verify& v = *node.Verify;
  verifyResult result{true, ""};
  std::vector<std::string> parts;
  if (!v.Command.empty()) {
    base::CommandResult r =
        base::RunShellCommand(ctx, v.Command, cwd, std::chrono::milliseconds(v.TimeoutMs),
                              TurnSandbox(reach), NodeEnv);
    if (!r.OK) {
      parts.push_back(fmt::format("command `{}` failed (exit {}):\n{}", v.Command, r.Code,
                                  tail(CommandOutput(r), kCommandOutputMax)));
      result.ok = false;
    }
  }
  if (result.ok && !v.Reviewer.empty()) {
    verifyResult rv = TRY(runReviewer(ctx, opts, root, node, cwd, changed));
    result.usage = std::move(rv.usage);
    if (!rv.ok) {
      parts.push_back("reviewer rejected: " + rv.feedback);
      result.ok = false;
    }
  }
  result.feedback = base::Join(parts, "\n\n");
  return result;
}

base::Result<verifyResult> Executor::runReviewer(const base::Context& ctx,
                                                 const model::Options& opts,
                                                 const std::string& root, const dag::Node& node,
                                                 const std::string& cwd,
                                                 const std::optional<fsx::Changed>& changed) const {
  if (!Runner) return base::Fail("node executor has no agent-runner client");
  const std::string verdictPath = cwd + "/" + kVerdictFile;
  // The verdict is read only if this reviewer turn wrote it: the folder must
  // be a real one (a link in its place, planted by the repository or the
  // implementing agent, is removed as a link), and an earlier verdict that
  // cannot be removed ends the node rather than being read as this one's.
  fsx::WorkDir dir = TRY(fsx::WorkDir::Open(cwd));
  TRY(dir.MakeDir(kVerdictDir, fsx::WorkDir::OnSymlink::kReplace));
  if (auto removed = dir.Remove(kVerdictFile); !removed)
    return base::Fail(base::Error::Wrap("an earlier verdict cannot be removed: ", removed.error()));

  const std::string reviewer_text = node.Verify ? node.Verify->Reviewer : "";
  agent::AgentRequest req;
  req.Prompt = fill(kReviewerPrompt, {node.Title, node.Prompt, reviewer_text,
                                      ChangeSection(ctx, opts, cwd, changed),
                                      changed ? "folder" : "worktree", verdictPath});
  req.Cwd = cwd;
  req.Model = ModelReviewer;
  req.Label = node.ID + ":review";
  req.ReadOnly = true;
  req.Trust = false;
  req.McpRoot = root;
  req.InheritMcp = opts.InheritMcp;
  // Whatever tools its CLI offers, a reviewer cannot change what it reviews.
  req.Sandbox = TurnSandbox(ReviewerReach(cwd));
  req.Env = NodeEnv;
  agent::AgentResult turn = TRY(Runner->RunAgent(ctx, req));

  // Anything but a regular file of ours (a symlink, a FIFO, a folder) is no
  // verdict.
  base::Result<std::string> text = dir.ReadFile(kVerdictFile, kVerdictMax);
  if (!text) return verifyResult{false, kNoVerdict, std::move(turn.Usage)};
  std::optional<verifyResult> verdict = DecodeVerdict(*text);
  if (!verdict) return verifyResult{false, kBadVerdict, std::move(turn.Usage)};
  verdict->usage = std::move(turn.Usage);
  return *verdict;
}

}  // namespace node
