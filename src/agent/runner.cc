/*
 * Runs the agent-runner script as a child process for each request and turns its reply lines into
 * a result or an error. RunAgent builds the request, spawnRaw writes it to the child's stdin and
 * passes the output lines to HandleAgentLine, which streams text at once and gathers the outcome
 * in an AgentReply. Once the child has ended, RunAgent looks at a limit of ours, the agent's
 * reported error, the process error and the result, in that order. Forward takes the same road
 * without decoding. Describe, Backend and ReportsCost start nothing: they work from the model id,
 * the script path and the environment.
 */
#include "agent/runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/scope_guard.h"
#include "base/strings.h"
#include "base/subprocess.h"

namespace agent {

// The result is a view into the caller's bytes, not a copy. "\t{} \r\n" gives "{}", and a line of
// blanks alone gives an empty view.
std::string_view trimLine(std::string_view b) {
  while (!b.empty() && (b.back() == '\n' || b.back() == '\r' || b.back() == ' ' || b.back() == '\t'))
    b.remove_suffix(1);
  // A leading \r or \n is kept: only blanks that indent a line are dropped.
  while (!b.empty() && (b.front() == ' ' || b.front() == '\t')) b.remove_prefix(1);
  return b;
}

base::Status Runner::Forward(const base::Context& ctx, const base::json::Value& req,
                             const LineFunc& onLine,
                             const std::optional<std::vector<std::string>>& sandbox) const {
  return spawnRaw(ctx, base::json::Encode(req), onLine, nullptr, sandbox);
}

// Without a sandbox argument the script runs outside the write sandbox.
base::Status Runner::Forward(const base::Context& ctx, const nlohmann::json& req,
                             const LineFunc& onLine) const {
  return spawnRaw(ctx, base::json::Encode(req), onLine);
}

std::string FormatLimit(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms > 0 && ms % 60000 == 0) return fmt::format("{}m", ms / 60000);
  // 1500 ms prints as "1.500" and ends as "1.5s". 90000 ms is no whole minute: "90.000" loses its
  // zeros down to the point, then the point, and gives "90s". The point is what keeps the zero of
  // 90.
  std::string secs = fmt::format("{:.3f}", static_cast<double>(ms) / 1000);
  while (secs.back() == '0') secs.pop_back();
  if (secs.back() == '.') secs.pop_back();
  return secs + "s";
}

// The pieces are views into `chunk`, so its text must outlive them. Joined in order they give back
// the whole chunk.
std::vector<std::string_view> OutputPieces(std::string_view chunk, size_t max) {
  std::vector<std::string_view> pieces;
  while (chunk.size() > max) {
    size_t cut = max;
    // Back over continuation bytes (10xxxxxx) to the lead byte, at most the
    // three a sequence can have; text that is no UTF-8 is cut anywhere.
    size_t back = 0;
    // chunk[cut] is the first byte of the next piece and exists because the chunk is longer than
    // max. With max 4 and "abc" followed by the three bytes E2 82 AC, chunk[4] is 82, one step
    // back finds E2, and the cut moves to 3.
    while (back < 3 && back < cut && (static_cast<unsigned char>(chunk[cut - back]) & 0xC0) == 0x80)
      ++back;
    // The cut moves only if a byte that can start a sequence was found, and never to 0, since an
    // empty piece would take nothing off the chunk.
    if ((static_cast<unsigned char>(chunk[cut - back]) & 0xC0) != 0x80 && back < cut) cut -= back;
    pieces.push_back(chunk.substr(0, cut));
    chunk.remove_prefix(cut);
  }
  // An empty chunk still gives one empty piece, while a chunk used up by the cuts adds none.
  if (!chunk.empty() || pieces.empty()) pieces.push_back(chunk);
  return pieces;
}

base::Status Runner::spawnRaw(const base::Context& ctx, std::string line, const LineFunc& onLine,
                              bool* ours,
                              const std::optional<std::vector<std::string>>& sandbox,
                              const std::vector<std::string>& env_add) const {
  // The turn's own clock; the caller's context still cancels it.
  base::Context turn = turn_limit.count() > 0 ? ctx.WithTimeout(turn_limit) : ctx.WithCancel();
  // Cancels the derived context on every way out, early returns included.
  base::ScopeGuard release([&] { turn.Cancel(); });
  base::ProcessSpec spec;
  // Nothing the script starts, not even what leaves its process group,
  // outlives the request.
  spec.supervised = true;
  spec.sandbox = sandbox;
  spec.max_line = kMaxReplyLine;
  spec.argv = {NodeBinOrDefault(), Script};
  spec.env = Env;
  spec.env_add = env_add;
  spec.stderr_to = Stderr ? Stderr : &base::Stderr();
  // The child starts in our own directory; an agent turn's folder travels in
  // the request.
  spec.stdin_data = std::move(line);
  // The newline ends the request, which the script reads as one line.
  spec.stdin_data.push_back('\n');
  spec.on_stdout_line = [&onLine](std::string_view raw) {
    std::string_view l = trimLine(raw);
    if (!l.empty() && onLine) onLine(l);
  };

  base::ProcessResult res = base::RunProcess(turn, spec);
  // Set before any return, so the caller's flag is never left over from an earlier run.
  if (ours) *ours = false;
  // Tested first, so that an overlong line is named as the cause even when the run also ended with
  // an error.
  if (res.line_too_long) {
    if (ours) *ours = true;
    return base::Fail("agent-runner reply line longer than 16 MiB");
  }
  // `turn` is derived from `ctx`, so it is also done when the caller cancels. Only when it is done
  // and `ctx` is not did our own clock end the run. Asking for res.error as well lets a child that
  // finished cleanly just as time ran out count as a success.
  if (res.started && res.error && !ctx.Done() && turn.Done()) {
    if (ours) *ours = true;
    return base::Fail("agent turn exceeded the " + FormatLimit(turn_limit) + " time limit");
  }
  if (!res.started) {
    base::Error cause = res.error ? *res.error : base::Error("not started");
    // Pipes that cannot be made are reported as they are, not as a launch
    // failure of the script.
    if (cause.Message().starts_with("pipe: ")) return base::Fail(std::move(cause));
    return base::Fail(base::Error::Wrap(
        "failed to launch agent-runner (" + NodeBinOrDefault() + " " + Script + "): ",
        std::move(cause)));
  }
  // The child did start, so its error goes on without the launch wording.
  if (res.error) return base::Fail(std::move(*res.error));
  return {};
}

std::optional<nlohmann::json> DecodeReplyLine(std::string_view line) {
  auto msg = base::json::Parse(line);
  if (!msg) return std::nullopt;
  // An empty object has no "type", so HandleAgentLine passes over such a line.
  if (msg->is_null()) return nlohmann::json::object();
  if (!msg->is_object()) return std::nullopt;
  return std::move(*msg);
}

std::optional<model::Usage> DecodeUsage(const nlohmann::json& msg, const char* key) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_object()) return std::nullopt;
  // The runner is no more trusted than the agent: a figure of the wrong
  // type or sign is left out rather than failing a turn that worked.
  auto count = [&u = *it](const char* key) -> std::optional<int64_t> {
    auto f = u.find(key);
    if (f == u.end()) return std::nullopt;
    // Unsigned values are tested against INT64_MAX before the cast, so 5 passes here as it is.
    if (f->is_number_unsigned() && f->get<uint64_t>() <= uint64_t{INT64_MAX})
      return static_cast<int64_t>(f->get<uint64_t>());
    // is_number_integer holds for unsigned values too: one above INT64_MAX gets here, turns
    // negative in the conversion and is dropped. A fraction such as 12.5 is no integer and is left
    // out.
    if (f->is_number_integer() && f->get<int64_t>() >= 0) return f->get<int64_t>();
    return std::nullopt;
  };
  model::Usage usage{count("inputTokens"), count("outputTokens"), count("cachedTokens"),
                      std::nullopt};
  if (auto f = it->find("costUsd"); f != it->end() && f->is_number()) {
    double cost = f->get<double>();
    if (std::isfinite(cost) && cost >= 0) usage.cost_usd = cost;
  }
  // Figures that were all left out count as no report, not as a usage of zero.
  if (usage.IsEmpty()) return std::nullopt;
  return usage;
}

void HandleAgentLine(std::string_view raw, AgentReply& reply, const OutputFunc& onOutput,
                     const base::Redactor* secrets, const ActivityFunc& on_activity) {
  std::string_view l = trimLine(raw);
  if (l.empty()) return;
  std::optional<nlohmann::json> msg = DecodeReplyLine(l);
  if (!msg) return;
  const std::string* type = base::json::StringAt(*msg, "type");
  if (!type) return;
  if (*type == "agent-output") {
    const std::string* note = base::json::StringAt(*msg, "activity");
    // With a listener the note replaces the chunk, and the line is done even if the note comes out
    // blank. Without one the line goes on as streamed text.
    if (note && on_activity) {
      std::string line = base::OneLine(*note, kActivityMax);
      if (!line.empty()) on_activity(line);
      return;
    }
    const std::string* chunk = base::json::StringAt(*msg, "chunk");
    if (!onOutput || !chunk) return;
    // A chunk that fits is handed on whole and is not masked here, since no cut can split a secret
    // in it.
    if (chunk->size() <= kOutputPieceMax) return onOutput(*chunk);
    std::optional<std::string> masked =
        secrets ? secrets->Masked(*chunk, base::Redactor::Format::kText) : std::nullopt;
    // The pieces point into this text, so `masked` has to live until the loop is over. When
    // masking gives nothing, the chunk itself is cut.
    const std::string& text = masked ? *masked : *chunk;
    for (std::string_view piece : OutputPieces(text)) onOutput(std::string(piece));
  } else if (*type == "agent-result") {
    const std::string* text = base::json::StringAt(*msg, "text");
    const std::string* sid = base::json::StringAt(*msg, "sessionId");
    // Each field is set anew, so a later result replaces an earlier one completely and a missing
    // text becomes empty.
    reply.Result.Text = text ? *text : "";
    reply.Result.SessionID = sid ? *sid : "";
    reply.Result.usage = DecodeUsage(*msg);
    reply.Result.session_usage = DecodeUsage(*msg, "sessionUsage");
  } else if (*type == "agent-error") {
    const std::string* message = base::json::StringAt(*msg, "message");
    const std::string* kind = base::json::StringAt(*msg, "kind");
    const std::string* sid = base::json::StringAt(*msg, "sessionId");
    reply.Error = message ? *message : "";
    reply.rate_limited = kind && *kind == "rate-limit";
    // Clears the time an earlier error line may have left, since the new one may carry none.
    reply.reset_at.reset();
    auto at = msg->find("resetAt");
    if (reply.rate_limited && at != msg->end() && at->is_number() && at->get<double>() > 0 &&
        at->get<double>() < 1e11)
      reply.reset_at = static_cast<int64_t>(at->get<double>());
    reply.failure.resume_refused = kind && *kind == "resume-refused";
    reply.failure.SessionID = sid ? *sid : "";
    reply.failure.usage = DecodeUsage(*msg);
  }
}

base::Result<AgentResult> Runner::RunAgent(const base::Context& ctx, const AgentRequest& req,
                                           const OutputFunc& onOutput,
                                           const ActivityFunc& on_activity,
                                           TurnFailure* failure) const {
  base::json::Object m;
  m["cmd"] = "agent";
  m["prompt"] = req.Prompt;
  m["cwd"] = req.Cwd;
  // Empty strings are left out of the request, so the script sees no key rather than an empty
  // value.
  auto optional = [&m](const char* key, const std::string& v) {
    if (!v.empty()) m[key] = v;
  };
  optional("model", req.Model);
  optional("label", req.Label);
  optional("resume", req.Resume);
  if (!req.Resume.empty() && req.resume_usage)
    m["resumeUsage"] = events::EncodeUsage(*req.resume_usage);
  optional("stream", req.Stream);
  optional("mcpRoot", req.McpRoot);
  if (req.ReadOnly) m["readOnly"] = true;
  if (req.Trust) m["trust"] = true;
  // The runner then leaves out sandboxes of the CLI's own that cannot run
  // inside this one.
  if (req.sandbox) m["sandboxed"] = true;
  // Sent whenever it is set, false included, because unset and false are different answers; the
  // flags above are sent only when true.
  if (req.InheritMcp) m["inheritMcp"] = *req.InheritMcp;
  if (req.max_budget_usd) m["maxBudgetUsd"] = *req.max_budget_usd;

  AgentReply reply;
  bool ours = false;
  // The callback fills `reply` while the child runs; nothing is read from it until spawnRaw has
  // returned.
  base::Status st = spawnRaw(
      ctx, base::json::Encode(base::json::Value(std::move(m))),
      [&](std::string_view l) { HandleAgentLine(l, reply, onOutput, secrets, on_activity); }, &ours,
      req.sandbox, req.Env);
  // A limit of ours that ended the turn comes first; otherwise the agent's
  // own account of a failure says more than its exit status.
  if (ours) return base::Fail(std::move(st).error());
  // A reported error fails the turn even if the child exited cleanly or had also sent a result.
  if (!reply.Error.empty()) {
    base::Error err(std::move(reply.Error));
    if (reply.rate_limited) {
      err.MarkTransient();
      LimitHit hit;
      if (reply.reset_at)
        hit.reset_at = std::chrono::system_clock::time_point(std::chrono::seconds(*reply.reset_at));
      reply.failure.limit = hit;
    }
    // Only a failure the agent reported fills this; the returns for our own limits and for process
    // errors leave the caller's value as it was.
    if (failure) *failure = std::move(reply.failure);
    return base::Fail(std::move(err));
  }
  if (!st) return base::Fail(std::move(st).error());
  // With no "agent-result" line this is an empty result, not an error.
  return std::move(reply.Result);
}

namespace {

// A back-end name as the agent-runner accepts one: [a-z0-9][a-z0-9-]*.
bool BackendName(std::string_view s) {
  // Neither a slash nor a dot passes, so SplitBackend can build a file name from the prefix that
  // stays in the back-ends folder.
  if (s.empty() || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::string EnvValue(const std::optional<std::vector<std::string>>& env, std::string_view key) {
  // No list means the child inherits our environment, so the value is looked up there. Unset and
  // empty both come back as "".
  if (!env) {
    const char* v = std::getenv(std::string(key).c_str());
    return v ? v : "";
  }
  std::string value;
  for (const std::string& kv : *env)
    if (kv.size() > key.size() && kv.starts_with(key) && kv[key.size()] == '=')
      value = kv.substr(key.size() + 1);  // the last one counts, as for execve's readers
  return value;
}

// "codex:" leaves no model after its prefix and is described as the default one.
std::string ModelPart(std::string_view model) {
  return model.empty() ? "its default model" : fmt::format("model {}", model);
}

}  // namespace

namespace {

struct ScriptName {
  std::string file;
  std::string dir;
  std::string dir_name;
  bool Ours() const { return file == "index.mjs" && dir_name == "agent-runner"; }
};

// Works on the text of the path alone; the file need not exist. "/opt/agent-runner/index.mjs"
// gives the folder name "agent-runner" and is ours, while a bare "index.mjs" gives "." and is not.
ScriptName NameOf(const std::string& script) {
  const std::filesystem::path path(script);
  ScriptName n;
  n.file = path.filename().string();
  n.dir = path.has_parent_path() ? path.parent_path().string() : ".";
  n.dir_name = std::filesystem::path(n.dir).filename().string();
  return n;
}

// The back-end a model id's prefix names, with the model left after it; an
// empty back-end when the prefix names none. With `backends`, only a
// back-end that folder has a module for counts.
std::pair<std::string, std::string_view> SplitBackend(std::string_view model,
                                                      const std::string* backends) {
  size_t colon = model.find(':');
  if (colon == std::string_view::npos || colon == 0) return {"", model};
  std::string prefix(model.substr(0, colon));
  struct stat st {};
  // "index" has the shape of a back-end name but is refused even when the folder holds an
  // index.mjs.
  if (!BackendName(prefix) || prefix == "index") return {"", model};
  if (backends && stat((*backends + "/" + prefix + ".mjs").c_str(), &st) != 0) return {"", model};
  // "codex:gpt-5" gives "codex" and "gpt-5". The name is a copy, but the rest is a view into the
  // caller's model id.
  return {prefix, model.substr(colon + 1)};
}

}  // namespace

std::string Runner::Describe(std::string_view model) const {
  const ScriptName n = NameOf(Script);
  if (!n.Ours()) {
    std::string name = n.file.starts_with("index.") && Script.find('/') != std::string::npos
                           ? n.dir_name + "/" + n.file
                           : n.file;
    return fmt::format("{} ({})", name, ModelPart(model));
  }
  const std::string backends = n.dir + "/backends";
  // A prefix without a module stays part of the model: if there is no foo.mjs, "foo:bar" falls
  // through to the defaults below and is shown whole.
  auto [backend, rest] = SplitBackend(model, &backends);
  if (backend.empty()) backend = EnvValue(Env, "ZUV_AGENT_BACKEND");
  if (backend.empty()) backend = "claude";
  return fmt::format("the {} CLI ({})", backend, ModelPart(rest));
}

std::string Runner::Backend(std::string_view model) const {
  const ScriptName n = NameOf(Script);
  const std::string backends = n.dir + "/backends";
  // For another script there is no folder to look in, so the shape alone decides: "llama3:8b"
  // gives "llama3".
  std::string backend = SplitBackend(model, n.Ours() ? &backends : nullptr).first;
  if (backend.empty()) backend = EnvValue(Env, "ZUV_AGENT_BACKEND");
  if (backend.empty()) backend = "claude";
  return backend;
}

std::optional<bool> Runner::ReportsCost(std::string_view model) const {
  // Must come first: for another script Backend may fall back to "claude", which would promise a
  // cost nobody vouched for.
  if (!NameOf(Script).Ours()) return std::nullopt;
  const std::string backend = Backend(model);
  if (backend == "claude") return true;
  // Their CLIs report tokens only.
  if (backend == "codex" || backend == "gemini") return false;
  return std::nullopt;
}

}  // namespace agent
