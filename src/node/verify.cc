#include <algorithm>
#include <chrono>
#include <cstring>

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

// What of a failed command's output goes back to the agent: its first and
// last lines, where a build or test run says what it did and how it ended.
constexpr size_t kOutputHead = 1500;
constexpr size_t kOutputTail = 2500;
// The reason line on a failed command's heading.
constexpr size_t kReasonMax = 300;
// Lines that say what went wrong, in the words build tools and test runners
// use; letter case as they write them, so "errors: 0"-style counts in
// lower-case prose are not all caught.
constexpr std::string_view kErrorWords[] = {
    "error", "Error", "ERROR", "FAIL", "Fail", "failed", "fatal", "Fatal",
    "panic", "not found", "No such file", "Exception", "Assertion",
};
constexpr char kNotFoundHint[] =
    "hint: exit 127 (command not found): a new worktree has none of the repository's ignored "
    "files (dependencies such as node_modules or .venv, build output); list them under "
    "\"worktree\": {\"link\": [...]} or install them with \"worktree\": {\"setup\": \"...\"} "
    "in the DAG";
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
std::string Fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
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
  if (!base::IsBlank(r.captured_stderr)) return r.captured_stderr;
  if (!base::IsBlank(r.Stdout)) return r.Stdout;
  // Its ending already says what a time limit or a signal did.
  static const std::string kNothing;
  if (r.timed_out || r.signal != 0) return kNothing;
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

namespace {

// Moves a cut at `at` back to the start of the UTF-8 sequence it falls in.
size_t RuneStart(std::string_view s, size_t at) {
  while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return at;
}

// A line holding any of `words`.
bool LooksLikeError(std::string_view line) {
  for (std::string_view w : kErrorWords)
    if (line.find(w) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string HeadAndTail(std::string_view s, size_t head, size_t tail) {
  if (s.size() <= head + tail) return std::string(s);
  // The head ends after the last line break within it, the tail starts
  // after the first; a line longer than either is cut inside.
  constexpr size_t kNpos = std::string_view::npos;
  size_t nl = head == 0 ? kNpos : s.rfind('\n', head - 1);
  const size_t head_end = nl == kNpos ? RuneStart(s, head) : nl + 1;
  nl = s.find('\n', s.size() - tail - 1);
  const size_t tail_start =
      nl == kNpos || nl + 1 == s.size() ? RuneStart(s, s.size() - tail) : nl + 1;
  std::string_view left_out = s.substr(head_end, tail_start - head_end);
  size_t lines = static_cast<size_t>(std::count(left_out.begin(), left_out.end(), '\n')) +
                 (left_out.ends_with('\n') ? 0 : 1);
  std::string out(s.substr(0, head_end));
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += fmt::format("… {} line{} left out …\n", lines, lines == 1 ? "" : "s");
  out += s.substr(tail_start);
  return out;
}

std::string ReasonLine(std::string_view output) {
  std::string_view first_error, last;
  for (std::string_view rest = output; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (LooksLikeError(line)) {
      first_error = line;
      break;
    }
    last = line;
  }
  std::string_view reason = first_error.empty() ? last : first_error;
  return std::string(reason.substr(0, RuneStart(reason, std::min(reason.size(), kReasonMax))));
}

std::string CommandEnding(const base::CommandResult& r, int64_t timeout_ms) {
  if (r.timed_out) {
    std::string limit = timeout_ms % 1000 == 0 ? fmt::format("{}s", timeout_ms / 1000)
                                               : fmt::format("{}ms", timeout_ms);
    return fmt::format("timed out after {} (verify.timeoutMs)", limit);
  }
  if (r.signal != 0) {
    const char* name = sigabbrev_np(r.signal);
    return name ? fmt::format("was killed by SIG{}", name)
                : fmt::format("was killed by signal {}", r.signal);
  }
  return fmt::format("failed (exit {})", r.Code);
}

std::string CommandFeedback(const std::string& command, const std::string& ending,
                            std::string_view output) {
  std::string reason = ReasonLine(output);
  std::string out = fmt::format("command `{}` {}", command, ending);
  if (base::IsBlank(output)) return out;
  out += ":";
  if (!reason.empty()) out += " " + reason;
  // An output that is its reason line alone is not repeated below it.
  if (base::TrimSpace(output) != reason) out += "\n" + HeadAndTail(output, kOutputHead, kOutputTail);
  return out;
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
    base::CommandResult r = base::RunShellCommand(
        ctx, v.Command, cwd, std::chrono::milliseconds(v.TimeoutMs), TurnSandbox(reach), node_env);
    // A gate stopped because the run is being cancelled says nothing
    // about the node's work: the node was interrupted, not rejected.
    if (!r.OK && ctx.Done()) return base::Fail(ctx.Err().value_or(base::Error("cancelled")));
    if (!r.OK) {
      std::string feedback =
          CommandFeedback(v.Command, CommandEnding(r, v.TimeoutMs), CommandOutput(r));
      // Only a worktree lacks what the repository ignores; a folder worked
      // on in place has it all.
      if (r.Code == 127 && !changed) {
        logf(node.ID, kNotFoundHint);
        feedback += std::string("\n\n") + kNotFoundHint;
      }
      parts.push_back(std::move(feedback));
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
  const std::string verdict_path = cwd + "/" + kVerdictFile;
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
  req.Prompt = Fill(kReviewerPrompt,
                    {node.Title, node.Prompt, reviewer_text, ChangeSection(ctx, opts, cwd, changed),
                     changed ? "folder" : "worktree", verdict_path});
  req.Cwd = cwd;
  req.Model = ModelReviewer;
  req.Label = node.ID + ":review";
  req.ReadOnly = true;
  req.Trust = false;
  req.McpRoot = root;
  req.InheritMcp = opts.InheritMcp;
  // Whatever tools its CLI offers, a reviewer cannot change what it reviews.
  req.sandbox = TurnSandbox(ReviewerReach(cwd));
  req.Env = node_env;
  agent::AgentResult turn = TRY(RunTurnWithinLimits(*this, ctx, req, nullptr, nullptr, nullptr));

  // Anything but a regular file of ours (a symlink, a FIFO, a folder) is no
  // verdict.
  base::Result<std::string> text = dir.ReadFile(kVerdictFile, kVerdictMax);
  if (!text) return verifyResult{false, kNoVerdict, std::move(turn.usage)};
  std::optional<verifyResult> verdict = DecodeVerdict(*text);
  if (!verdict) return verifyResult{false, kBadVerdict, std::move(turn.usage)};
  verdict->usage = std::move(turn.usage);
  return *verdict;
}

}  // namespace node
