#include "node/attempt.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "agent/runner.h"
#include "base/strings.h"
#include "node/limits.h"

namespace node {

namespace {

constexpr std::string_view kTrailer =
    "\n\nWhen done, ensure the project still builds/tests. Do not open a PR yourself; the "
    "orchestrator handles git.";
constexpr std::string_view kFeedbackIntro =
    "\n\nA previous attempt FAILED verification. Fix exactly these problems and nothing else:\n";
constexpr std::string_view kResumeIntro =
    "Your last attempt FAILED verification. Fix exactly these problems and nothing else:\n";
constexpr size_t kFirstLineMax = 200;

std::string AttemptMessage(const Executor& ex, const model::Options& opts, const dag::Node& node,
                           int64_t attempt) {
  if (attempt == 0)
    return fmt::format("implementing with {}{}…", ex.Runner->Describe(WorkerModel(ex, node)),
                       opts.Trust ? " (trust)" : "");
  return fmt::format("retry {}/{}…", attempt, node.Retries);
}

agent::AgentRequest ImplementingRequest(const Executor& ex, const model::Options& opts,
                                        const std::string& root, const dag::Node& node,
                                        const std::string& cwd, std::string prompt) {
  agent::AgentRequest req;
  req.Prompt = std::move(prompt);
  req.Cwd = cwd;
  req.Model = WorkerModel(ex, node);
  req.Label = node.ID;
  req.ReadOnly = false;
  req.Trust = opts.Trust;
  req.Stream = "chunk";
  req.McpRoot = root;
  req.InheritMcp = opts.InheritMcp;
  return req;
}

// Why no further turn of the node may start: the run's budget, or the
// node's own maxCostUsd, spent. nullopt while both allow one.
std::optional<std::string> SpentReason(const Executor& ex, const dag::Node& node,
                                       const std::optional<model::Usage>& used) {
  if (ex.spent)
    if (std::optional<std::string> reason = ex.spent->Reached()) return reason;
  const double cost = used && used->cost_usd ? *used->cost_usd : 0;
  if (node.max_cost_usd && cost >= *node.max_cost_usd)
    return fmt::format("the node's maxCostUsd reached (${:.2f} of ${:.2f})", cost,
                       *node.max_cost_usd);
  return std::nullopt;
}

// The most the next turn may cost: what is left of the run's and the
// node's dollar limits, the smaller; nullopt without either.
std::optional<double> TurnCeiling(const Executor& ex, const dag::Node& node,
                                  const std::optional<model::Usage>& used) {
  std::optional<double> left = ex.spent ? ex.spent->LeftUsd() : std::nullopt;
  if (node.max_cost_usd) {
    double own = *node.max_cost_usd - (used && used->cost_usd ? *used->cost_usd : 0);
    left = std::min(left.value_or(own), own);
  }
  return left;
}

// Counts a turn's usage as the node's and the run's.
void Spend(const Executor& ex, std::optional<model::Usage>& total,
           const std::optional<model::Usage>& turn) {
  model::AddUsage(total, turn);
  if (ex.spent) ex.spent->Add(turn);
}

// The request of one implementing turn: `session` resumed with the gate's
// feedback when there is one to resume, else the whole task.
agent::AgentRequest TurnRequest(const Executor& ex, const model::Options& opts,
                                const std::string& root, const dag::Node& node,
                                const std::string& cwd, const AttemptHooks& hooks,
                                const std::string& feedback, const AgentSession& session) {
  const bool resume = !session.id.empty() && !feedback.empty();
  agent::AgentRequest req =
      ImplementingRequest(ex, opts, root, node, cwd,
                          resume ? ResumePrompt(feedback) : ImplementingPrompt(node, feedback));
  if (resume) {
    req.Resume = session.id;
    req.resume_usage = session.usage;
  }
  req.sandbox = ex.TurnSandbox(hooks.reach);
  req.Env = ex.node_env;
  return req;
}

// Shows the agent's tool activity: every note as a node-output event, and
// on the log at most one line per kActivityLogGap, so that a busy agent
// does not drown the other nodes' lines.
agent::ActivityFunc ActivityStory(const Executor& ex, const std::string& id, events::Sink& sink) {
  auto last = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [&ex, &id, &sink, last](const std::string& note) {
    events::Event e = events::NodeActivity(id, note);
    sink.Emit(e);
    const auto now = std::chrono::steady_clock::now();
    if (*last && now - **last < kActivityLogGap) return;
    *last = now;
    ex.logf(id, note);
  };
}

// One implementing turn. `session` follows it: the session the turn ran in,
// also when it failed, so that the next turn can resume it. A session the
// CLI refuses to resume is said once, and the turn runs afresh. `lost`: what
// a failed turn used, when the runner said.
base::Result<agent::AgentResult> ImplementingTurn(
    const Executor& ex, const base::Context& ctx, const model::Options& opts,
    const std::string& root, const dag::Node& node, const std::string& cwd,
    const AttemptHooks& hooks, const std::string& feedback, AgentSession& session,
    const agent::OutputFunc& onOutput, const agent::ActivityFunc& on_activity, events::Sink& sink,
    std::optional<double> ceiling, const std::function<void()>& resumed,
    std::optional<model::Usage>& lost) {
  agent::AgentRequest req = TurnRequest(ex, opts, root, node, cwd, hooks, feedback, session);
  req.max_budget_usd = ceiling;
  agent::TurnFailure failure;
  base::Result<agent::AgentResult> turn =
      RunTurnWithinLimits(ex, ctx, req, onOutput, &sink, resumed, on_activity, &failure);
  if (!turn && failure.resume_refused && !req.Resume.empty()) {
    const std::string note = fmt::format("starting the agent afresh: {}", turn.error().Message());
    ex.logf(node.ID, note);
    events::Event e = events::NodeOutput(node.ID, "assistant", "\n[" + note + "]\n");
    sink.Emit(e);
    session = {};
    req = TurnRequest(ex, opts, root, node, cwd, hooks, feedback, session);
    req.max_budget_usd = ceiling;
    failure = {};
    turn = RunTurnWithinLimits(ex, ctx, req, onOutput, &sink, resumed, on_activity, &failure);
  }
  if (!turn) {
    session = {failure.SessionID, failure.SessionID == session.id ? session.usage : std::nullopt};
    lost = failure.usage;
    return turn;
  }
  // A runner that names no session cannot be resumed: the next turn starts cold.
  session = {turn->SessionID, turn->session_usage};
  return turn;
}

// A failed turn still spent what it used. When that spending reached the
// budget (a CLI stops a turn at the ceiling it was given), the error begins
// with the budget's reason, as the run's summary expects of a budget stop.
base::Error FailedTurn(const Executor& ex, const dag::Node& node,
                       std::optional<model::Usage>& used,
                       const std::optional<model::Usage>& lost, base::Error err) {
  if (!lost) return err;
  Spend(ex, used, lost);
  std::optional<std::string> spent = SpentReason(ex, node, used);
  if (!spent) return err;
  return base::Error(fmt::format("{}: {}", *spent, err.Message()));
}

}  // namespace

std::string ResumePrompt(const std::string& feedback) {
  std::string prompt(kResumeIntro);
  prompt += feedback;
  prompt += kTrailer;
  return prompt;
}

model::Result ResultOfAttempts(const dag::Node& node, const AttemptOutcome& outcome) {
  model::Result res;
  res.Node = node;
  res.usage = outcome.usage;
  if (!outcome.passed) {
    res.Status = outcome.not_started ? model::Status::kSkipped : model::Status::kVerifyFailed;
    res.Error = outcome.feedback;
  }
  return res;
}

const std::string& WorkerModel(const Executor& ex, const dag::Node& node) {
  return node.Model.empty() ? ex.ModelWorker : node.Model;
}

std::string ImplementingPrompt(const dag::Node& node, const std::string& feedback) {
  std::string prompt;
  if (!node.Agent.empty())
    prompt = "Use the `" + node.Agent + "` subagent (via the Task tool) to carry out this task.\n\n";
  prompt += node.Prompt;
  prompt += kTrailer;
  if (!feedback.empty()) {
    prompt += kFeedbackIntro;
    prompt += feedback;
  }
  return prompt;
}

std::string VerifyFailedMessage(const std::string& feedback, int64_t attempt, int64_t retries) {
  // A command's heading ends in a colon; what it said comes on the next line.
  return fmt::format("verify failed{}: {}", attempt < retries ? " — retrying" : "",
                     base::OneLine(feedback, kFirstLineMax));
}

base::Result<AttemptOutcome> RunAttempts(const Executor& ex, const base::Context& ctx,
                                         const model::Options& opts, const std::string& root,
                                         const dag::Node& node, const std::string& cwd,
                                         events::Sink& sink, const AttemptHooks& hooks) {
  if (!ex.Runner) return base::Fail("node executor has no agent-runner client");
  const std::string& id = node.ID;
  auto onOutput = [&](const std::string& chunk) {
    events::Event e = events::NodeOutput(id, "assistant", chunk);
    sink.Emit(e);
  };
  const agent::ActivityFunc on_activity = ActivityStory(ex, id, sink);
  AgentSession session;
  AttemptOutcome out;
  for (int64_t attempt = 0; attempt <= node.Retries; ++attempt) {
    if (std::optional<std::string> spent = SpentReason(ex, node, out.usage)) {
      if (attempt == 0) {
        out.not_started = true;
        out.feedback = std::move(*spent);
        return out;
      }
      // The gate failed and no retry may start: the node keeps what its turns
      // used, and says both why it stopped and what the gate said.
      ex.logf(id, *spent + " — no retry");
      out.feedback = fmt::format("{} before retry {}/{}; the last gate said: {}", *spent, attempt,
                                 node.Retries, out.feedback);
      return out;
    }
    ex.logf(id, AttemptMessage(ex, opts, node, attempt));
    events::Event implementing = events::NodeStateImplementing(id, attempt, node.Retries);
    sink.Emit(implementing);

    std::optional<model::Usage> lost;
    base::Result<agent::AgentResult> turn = ImplementingTurn(
        ex, ctx, opts, root, node, cwd, hooks, out.feedback, session, onOutput, on_activity, sink,
        TurnCeiling(ex, node, out.usage),
        [&] {
          events::Event again = events::NodeStateImplementing(id, attempt, node.Retries);
          sink.Emit(again);
        },
        lost);
    if (!turn) return base::Fail(FailedTurn(ex, node, out.usage, lost, std::move(turn).error()));
    Spend(ex, out.usage, turn->usage);
    if (hooks.guard) TRY(hooks.guard());
    TRY(hooks.after_turn(attempt));

    events::Event verifying = events::NodeStateVerifying(id, attempt);
    sink.Emit(verifying);
    std::optional<fsx::Changed> changed = hooks.changed ? hooks.changed() : std::nullopt;
    verifyResult v = TRY(ex.verifyNode(ctx, opts, root, node, cwd, changed, hooks.reach));
    Spend(ex, out.usage, v.usage);
    if (hooks.guard) TRY(hooks.guard());
    events::Event judged = events::AttemptResult(
        id, attempt, v.ok, v.ok ? "" : base::OneLine(v.feedback, kFirstLineMax));
    sink.Emit(judged);
    if (v.ok) {
      ex.logf(id, "verified ✓");
      out.passed = true;
      out.feedback.clear();
      return out;
    }
    // Only the latest gate's words go to the next turn: older ones describe
    // code that has since changed.
    out.feedback = std::move(v.feedback);
    ex.logf(id, VerifyFailedMessage(out.feedback, attempt, node.Retries));
  }
  return out;
}

}  // namespace node
