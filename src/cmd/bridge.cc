/*
 * Reads one JSON command from stdin, picks a handler by its "cmd" and returns the process exit
 * status. A "start" request is turned into run options, a source and a runner configuration, in
 * that order, and then handed to runner::Execute; "chat", "plan" and "title" go to BridgeForward
 * with the request as parsed. Failures met while reading the command or starting a run are written
 * to the output as a run-error event and give status 1. One signal context spans both the wait for
 * input and the work that follows.
 */
#include "cmd/bridge.h"
#include "base/path.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/json.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "cmd/config.h"
#include "cmd/node_cmd.h"
#include "cmd/signal_ctx.h"
#include "cmd/streams.h"
#include "dag/worktree.h"
#include "events/catalog.h"

namespace cmd {

namespace {

// Lines of a descriptor, each without its line feed; the last one needs none.
class LineReader {
 public:
  // A `stop` that is cancelled ends the wait for input; -1: none.
  LineReader(int fd, size_t max_line, int stop)
      : fd_(fd), max_(max_line), stop_(stop) {
    buf_.reserve(kFirstLineBuffer);
  }

  // The next line, nullopt at the end of the input.
  base::Result<std::optional<std::string>> Next() {
    // The order of the checks matters: a complete line is handed out before the end of input or
    // the length limit is looked at, and more is read only when none of them settles the matter.
    for (;;) {
      if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) return Take(nl, 1);
      scanned_ = buf_.size();
      if (eof_) return buf_.empty() ? std::nullopt : Take(buf_.size(), 0);
      // A line feed as byte number `max_` was already found above, so that line passes. An
      // unterminated line that fills the limit fails even if the input ends there, as the end is
      // not known yet. Stopping here also keeps `want` in Fill above zero; a read of zero bytes
      // would look like the end of input.
      if (buf_.size() >= max_) return base::Fail("stdin line longer than 16 MiB");
      TRY(Fill());
    }
  }

 private:
  // `skip` is 1 to drop the line feed and 0 for a last line without one. What remains in the
  // buffer has not been searched yet, so the scan starts over.
  std::optional<std::string> Take(size_t end, size_t skip) {
    std::string line = buf_.substr(0, end);
    buf_.erase(0, end + skip);
    scanned_ = 0;
    return line;
  }

  base::Status Fill() {
    char chunk[65536];
    // Capped to the room left, so the buffer never grows past `max_`.
    size_t want = std::min(sizeof chunk, max_ - buf_.size());
    TRY(AwaitInput());
    for (;;) {
      ssize_t n = read(fd_, chunk, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail("read /dev/stdin: " + base::ErrnoText(errno));
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
      return {};
    }
  }

  // Until `fd_` can be read, or `stop_` is cancelled.
  base::Status AwaitInput() const {
    // With no stop descriptor the blocking read does the waiting itself.
    if (stop_ < 0) return {};
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // No timeout: the wait lasts until a descriptor has something to report. A signal that merely
    // interrupts poll starts it again; cancellation is noticed through `stop_`.
    while (poll(p, 2, -1) < 0)
      if (errno != EINTR) return base::Fail("poll /dev/stdin: " + base::ErrnoText(errno));
    // Input wins when both are ready, so a command that has already arrived is still read after a
    // cancel. A hang-up or error on `fd_` counts as well and is left for read to report.
    if (p[1].revents != 0 && p[0].revents == 0) return base::Fail(kStoppedBySignal);
    return {};
  }

  int fd_;
  size_t max_;
  int stop_;
  std::string buf_;
  // The first `scanned_` bytes of `buf_` hold no line feed; a long line arriving in many chunks is
  // thus searched once, not again from its start after each read.
  size_t scanned_ = 0;
  bool eof_ = false;
};

// A missing or non-string "cmd" becomes "", which matches no command and ends as an unknown cmd.
std::string CmdOf(const nlohmann::json& req) {
  const std::string* c = base::json::StringAt(req, "cmd");
  return c ? *c : "";
}

void EmitRunError(events::Writer& out, const std::string& message) {
  events::Event e = events::RunError(message);
  out.Emit(e);
}

}  // namespace

// The reader is local, so whatever it buffered beyond the first command line is dropped on return.
base::Result<nlohmann::json> ReadFirstCommand(int fd, size_t max_line, const base::Context* stop) {
  LineReader lines(fd, max_line, stop ? stop->WakeFd() : -1);
  for (;;) {
    std::optional<std::string> line = TRY(lines.Next());
    if (!line) return base::Fail("stdin closed before a command");
    std::string_view text = base::TrimUnicodeSpace(*line);
    if (text.empty()) continue;
    auto req = base::json::Parse(text);
    if (!req || !(req->is_object() || req->is_null()))
      return base::Fail("first stdin line was not valid JSON");
    // An empty object lets callers look up members without a check for null.
    if (req->is_null()) return nlohmann::json::object();
    return std::move(*req);
  }
}

// An empty string counts as not given, so sending "" for "repo" selects the working directory.
std::string strOr(const nlohmann::json* m, std::string_view key, const std::string& def) {
  if (m == nullptr) return def;
  const std::string* v = base::json::StringAt(*m, key);
  return v && !v->empty() ? *v : def;
}

bool boolOr(const nlohmann::json* m, std::string_view key, bool def) {
  if (m == nullptr) return def;
  return base::json::BoolAt(*m, key).value_or(def);
}

double NumberOr(const nlohmann::json* m, std::string_view key, double def) {
  if (m == nullptr) return def;
  auto it = m->find(key);
  if (it == m->end() || !it->is_number()) return def;
  double v = it->get<double>();
  // A negative number falls back to the default even when that is negative itself: a
  // "worktreePool" of -5 gives -1, as a missing one does.
  return v >= 0 ? v : def;
}

// The strings of an array option; anything else in it is left out.
std::vector<std::string> StringsOr(const nlohmann::json* m, std::string_view key) {
  std::vector<std::string> out;
  if (m == nullptr) return out;
  auto it = m->find(key);
  if (it == m->end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// The "worktree" option, as a DAG document's "worktree" object.
base::Result<dag::WorktreePrep> WorktreeOption(const nlohmann::json* o) {
  // No options or no "worktree" member gives a default-constructed prep; one that is present must
  // both decode and pass the check.
  if (o == nullptr) return dag::WorktreePrep{};
  auto it = o->find("worktree");
  if (it == o->end()) return dag::WorktreePrep{};
  dag::WorktreePrep prep = TRY(dag::DecodeWorktreePrep(*it));
  TRY(dag::CheckWorktreePrep(prep));
  return prep;
}

// A null `o` is fine, since each helper then returns its default. `prep` stays empty here because
// decoding it can fail and this function cannot report errors; BridgeStart fills it in. The casts
// to int64_t drop fractions, so a "portBase" of 20000.9 becomes 20000.
model::Options desktopOptions(const nlohmann::json* o) {
  std::string cwd = mustCwd();
  return model::Options{
      .Repo = strOr(o, "repo", cwd),
      // Empty: origin's default branch, settled when the run starts.
      .Base = strOr(o, "base", ""),
      .BranchPrefix = strOr(o, "branchPrefix", "brelvin/"),
      .PR = false,
      .Trust = boolOr(o, "trust", false),
      .KeepWorktrees = boolOr(o, "keepWorktrees", false),
      .MaxParallel = 0,
      .InheritMcp = boolOr(o, "inheritMcp", true),
      .InPlace = false,
      .Resume = boolOr(o, "resume", false),
      .wait_for_lock = boolOr(o, "waitForLock", false),
      .turn_timeout = TurnTimeout(NumberOr(o, "turnTimeoutMin", 60)),
      .worktree_pool = static_cast<int64_t>(NumberOr(o, "worktreePool", -1)),
      .node_exec = strOr(o, "nodeExec", ""),
      // A mode the application misspelt sandboxes rather than not.
      .sandbox = model::ParseSandboxMode(strOr(o, "sandbox", "auto"))
                     .value_or(model::SandboxMode::kRequire),
      .sandbox_allow = StringsOr(o, "sandboxAllow"),
      .prep = {},
      .port_base = static_cast<int64_t>(NumberOr(o, "portBase", 20000)),
      .limit_wait = LimitWait(NumberOr(o, "limitWaitMin", 60)),
      .budget = Budget(NumberOr(o, "budgetUsd", 0), NumberOr(o, "budgetTokens", 0)),
  };
}

namespace {

constexpr char kMissingSource[] = "start request missing a valid source { type, value }";

// A goal or path value: a string, or null for the empty one; an absent
// value is refused.
base::Result<std::string> SourceString(const nlohmann::json* value, const std::string& what) {
  // A null pointer means the member is absent, unlike a JSON null, which the next check accepts.
  if (value == nullptr) return base::Fail(what + ": unexpected end of JSON input");
  if (value->is_null()) return std::string();
  if (!value->is_string())
    return base::Fail(base::Error::Wrap(
        what + ": ", base::Error(fmt::format("json: cannot unmarshal {} into a string",
                                             base::json::KindName(*value)))));
  return value->get<std::string>();
}

}  // namespace

// Problems are reported in two ways. A failed Result means no usable "type" was found, and
// BridgeStart ends there. An UnusableSource is a success that carries its error into
// runner::Execute, so it surfaces only after the configuration and worktree option have been
// accepted.
base::Result<runner::Source> DecodeSource(const nlohmann::json& req) {
  auto it = req.find("source");
  if (it == req.end() || it->is_null()) return base::Fail(kMissingSource);
  const nlohmann::json& doc = *it;
  if (!doc.is_object())
    return base::Fail(base::Error::Format("json: cannot unmarshal {} into a source",
                                          base::json::KindName(doc)));
  std::string type = TRY(base::json::GetString(doc, "type")).value_or("");
  if (type.empty()) return base::Fail(kMissingSource);
  // Only an explicit null is the empty goal; an absent value is not.
  const nlohmann::json* value = base::json::Member(doc, "value");
  if (type == "goal") {
    auto goal = SourceString(value, "goal source value must be a string");
    if (!goal) return runner::UnusableSource{std::move(goal).error()};
    return runner::GoalSource{std::move(*goal)};
  }
  if (type == "dagFile") {
    auto path = SourceString(value, "dagFile source value must be a path string");
    if (!path) return runner::UnusableSource{std::move(path).error()};
    return runner::DagFileSource{std::move(*path)};
  }
  // An absent document is empty text, which the DAG reader refuses.
  if (type == "dagInline")
    return runner::InlineDagSource{value ? base::json::Encode(*value) : std::string()};
  // An unknown type such as "foo" takes the later route, though with the same text as a missing
  // source.
  return runner::UnusableSource{base::Error(kMissingSource)};
}

int BridgeStart(const base::Context& ctx, const nlohmann::json& req, events::Writer& out) {
  const nlohmann::json* optsRaw = nullptr;
  // An "opts" that is not an object is treated as absent, and the run goes ahead on defaults.
  if (auto it = req.find("opts"); it != req.end() && it->is_object()) optsRaw = &*it;
  model::Options opts = desktopOptions(optsRaw);

  auto src = DecodeSource(req);
  if (!src) {
    // The fixed text replaces the decoder's own error, so a "type" of 7 reads the same as no
    // source.
    EmitRunError(out, kMissingSource);
    return 1;
  }
  auto cfg = runnerConfig("", opts.Repo);
  if (!cfg) {
    EmitRunError(out, cfg.error().Message());
    return 1;
  }
  cfg->node_command = NodeCommandWords(strOr(optsRaw, "nodeCache", ""));
  if (auto prep = WorktreeOption(optsRaw); !prep) {
    EmitRunError(out, prep.error().Message());
    return 1;
  } else {
    opts.prep = std::move(*prep);
  }
  if (auto st = runner::Execute(ctx, opts, *src, *cfg, out, LogOutput()); !st) {
    EmitRunError(out, st.error().Message());
    return 1;
  }
  return 0;
}

int cmdBridge() {
  SignalContext sc = signalCtx();
  // Cancels the context on every way out. Declared after `sc`, it runs before `sc` is destroyed.
  base::ScopeGuard cancel([&] { sc.ctx.Cancel(); });
  // A person at a terminal stops the wait with Ctrl-C; a program that
  // feeds the command through a pipe may still send it after a signal.
  const bool person = isatty(STDIN_FILENO) == 1;
  auto req = ReadFirstCommand(STDIN_FILENO, kMaxLine, person ? &sc.ctx : nullptr);
  events::Writer out(base::Stdout(), Secrets());
  if (!req) {
    // The run-error tells only how the input ended, so the log adds that a signal had come.
    if (!person && sc.ctx.Done())
      LogOutput().Write("worker: bridge mode stopped by a signal before any command arrived\n");
    EmitRunError(out, req.error().Message());
    return 1;
  }
  // Names match exactly; "START" is unknown.
  std::string cmd = CmdOf(*req);
  if (cmd == "start") return BridgeStart(sc.ctx, *req, out);
  if (cmd == "chat" || cmd == "plan" || cmd == "title") return BridgeForward(sc.ctx, *req);
  EmitRunError(out, "unknown cmd " + base::Quote(cmd));
  return 1;
}

}  // namespace cmd
