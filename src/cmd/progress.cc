/*
 * Turns a run's events into what a person reads. Each event is forwarded to the inner sink, then
 * its type string picks a handler that updates the records kept per node. The start event lists
 * the nodes, state events set start times and attempts, result events fill in status, place and
 * reason and may log a line, and the finish event lays it all out as a table with the usage and
 * budget lines below. One mutex guards the records, because the cancel notice may come from
 * another thread.
 */
#include "cmd/progress.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time_text.h"
#include "model/model.h"

namespace cmd {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Millis(Clock::duration d) {
  // Drops the fraction: 1.9 ms becomes 1 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

constexpr size_t kReasonMax = 200;

// Null stands both for a missing key and for a value that is not a string. The pointer reaches
// into the event, so it must not outlive it.
const std::string* StringAt(const events::Event& e, std::string_view key) {
  auto it = e.find(key);
  return it == e.end() ? nullptr : it->second.AsString();
}

std::string TextAt(const events::Event& e, std::string_view key) {
  const std::string* s = StringAt(e, key);
  return s ? *s : std::string();
}

// Columns padded by their width in characters, not bytes: ids and reasons
// may hold any UTF-8.
size_t Width(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts characters, so the three
  // bytes of "→" give 1.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string Pad(const std::string& s, size_t w) {
  size_t have = Width(s);
  // The comparison comes first because the sizes are unsigned and w - have would wrap. Text that
  // is too long is returned whole, not cut.
  return have >= w ? s : s + std::string(w - have, ' ');
}

}  // namespace

bool StderrWantsColor() {
  const char* no = std::getenv("NO_COLOR");
  return isatty(2) == 1 && (no == nullptr || *no == '\0');
}

std::string UsageLine(const base::json::Object& usage) {
  // An absent or non-integer value gives nullopt, which keeps it apart from a real 0: the tests
  // below ask whether there is a figure, so "0 output tokens" is still printed.
  auto count = [&](const char* key) -> std::optional<int64_t> {
    auto it = usage.find(key);
    if (it == usage.end() || !it->second.AsInteger()) return std::nullopt;
    return *it->second.AsInteger();
  };
  std::vector<std::string> parts;
  if (auto in = count("inputTokens")) {
    std::string p = fmt::format("{} input tokens", *in);
    // The cached figure only qualifies the input count; without an input count it is not shown.
    if (auto cached = count("cachedTokens")) p += fmt::format(" ({} cached)", *cached);
    parts.push_back(std::move(p));
  }
  if (auto out = count("outputTokens")) parts.push_back(fmt::format("{} output tokens", *out));
  if (auto cost = usage.find("costUsd"); cost != usage.end()) {
    // The cost may be held as a floating or an integer number, and each needs its own format:
    // 0.0125 prints as $0.01, 2 as $2.00.
    if (const auto* d = std::get_if<double>(&cost->second.Get()))
      parts.push_back(fmt::format("${:.2f}", *d));
    else if (const int64_t* i = cost->second.AsInteger())
      parts.push_back(fmt::format("${}.00", *i));
  }
  if (parts.empty()) return "";
  return "usage: " + base::Join(parts, ", ") + "\n";
}

// What the run spent of its budget, and whether the budget stopped it.
std::string BudgetLine(const base::json::Object& budget) {
  // Both kinds of number widen to double, so a limit written as 5 or 5.0 reads the same.
  auto number = [](const base::json::Object& o, const char* key) -> std::optional<double> {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    if (const auto* d = std::get_if<double>(&it->second.Get())) return *d;
    if (const int64_t* i = it->second.AsInteger()) return static_cast<double>(*i);
    return std::nullopt;
  };
  // A stop message replaces the spending figures instead of joining them.
  if (auto stopped = budget.find("stoppedBy");
      stopped != budget.end() && stopped->second.AsString())
    return fmt::format(
        "{} — nothing more was started; raise the budget and run again with "
        "--resume to go on\n",
        *stopped->second.AsString());
  // Gives the reference below an object to bind to when nothing was recorded as spent; every
  // figure then falls back to 0.
  base::json::Object none;
  auto spent_it = budget.find("spent");
  const base::json::Object& spent =
      spent_it != budget.end() && spent_it->second.AsObject() ? *spent_it->second.AsObject() : none;
  std::vector<std::string> parts;
  // Shown only where the budget sets this limit: usd 5 with costUsd 1.25 spent gives "$1.25 of
  // $5.00".
  if (auto usd = number(budget, "usd"))
    parts.push_back(fmt::format("${:.2f} of ${:.2f}", number(spent, "costUsd").value_or(0), *usd));
  // Input and output are added up against one limit: 1200 and 40 of 5000 give "1240 of 5000
  // tokens".
  if (auto tokens = number(budget, "tokens"))
    parts.push_back(fmt::format("{} of {} tokens",
                                static_cast<int64_t>(number(spent, "inputTokens").value_or(0) +
                                                     number(spent, "outputTokens").value_or(0)),
                                static_cast<int64_t>(*tokens)));
  if (parts.empty()) return "";
  return "budget: spent " + base::Join(parts, ", ") + "\n";
}

ProgressLog::ProgressLog(events::Sink& inner, base::Output& log, bool color)
    : inner_(inner), log_(log), color_(color) {}

void ProgressLog::Emit(events::Event& evt) {
  // The event goes on first: what a program reads never waits for the
  // person's view of it.
  inner_.Emit(evt);
  const std::string type = TextAt(evt, "type");
  // Taken after the forward, so the inner sink does not run under this lock. The handlers take no
  // lock themselves and rely on this one.
  std::lock_guard lock(mu_);
  if (type == "run-started") RunStarted(evt);
  else if (type == "node-state") NodeState(evt);
  else if (type == "node-result") NodeResult(evt);
  else if (type == "run-finished") RunFinished(evt);
}

void ProgressLog::Cancelling() {
  std::lock_guard lock(mu_);
  if (cancelling_) return;
  cancelling_ = true;
  if (nodes_.empty()) {
    log_.Write("cancelling — before any node started\n");
    return;
  }
  size_t running = 0, waiting = 0;
  // Nodes that have ended drop out, and a start time divides the rest. With one done, two started,
  // one untouched and one skipped by this cancellation, the line says 2 running, 2 not started.
  for (const NodeView& n : nodes_) {
    // The scheduler may already have skipped the nodes that never started,
    // for this same cancellation: they still count as not started.
    const bool skipped_for_it = !n.started &&
                                model::IsStatus(n.status, model::Status::kSkipped) &&
                                n.reason == "run cancelled";
    if (!n.status.empty() && !skipped_for_it) continue;
    ++(n.started ? running : waiting);
  }
  log_.Write(fmt::format("cancelling — {} node{} running, {} not started\n", running,
                         running == 1 ? "" : "s", waiting));
}

ProgressLog::NodeView& ProgressLog::View(const std::string& id) {
  // The index is keyed by the raw id, while the record holds the escaped one, so lookups must pass
  // the id as the event gave it. It stores positions because growing the vector moves the records;
  // for the same reason a returned reference holds only until the next node is added.
  auto it = index_.find(id);
  if (it != index_.end()) return nodes_[it->second];
  index_.emplace(id, nodes_.size());
  NodeView& n = nodes_.emplace_back();
  // Ids, reasons and addresses may come from agents (a planner's DAG, a
  // gate's output): they are shown escaped, the worker's colours are not.
  n.id = base::EscapeControls(id);
  return n;
}

void ProgressLog::RunStarted(const events::Event& evt) {
  // The closing duration counts from here; if no start event comes, it counts from construction.
  run_start_ = Clock::now();
  auto dag = evt.find("dag");
  if (dag == evt.end() || !dag->second.AsArray()) return;
  // Adding the nodes up front fixes the row order and the total in "1/3 done" before any of them
  // ends. A node not listed here is appended when an event first names it.
  for (const auto& meta : *dag->second.AsArray())
    if (const auto* m = meta.AsObject()) View(TextAt(*m, "id"));
}

void ProgressLog::NodeState(const events::Event& evt) {
  const std::string state = TextAt(evt, "state");
  if (model::ParseStatus(state)) return;  // the end, reported by node-result
  NodeView& n = View(TextAt(evt, "nodeId"));
  // Only the first state sets the start, so the time covers all attempts.
  if (!n.started) n.started = Clock::now();
  if (state != "implementing") return;
  auto a = evt.find("attempt");
  // Attempts are numbered from 0, so attempt 1 means two were made. The maximum keeps a repeated
  // or late event from lowering the count.
  if (a != evt.end() && a->second.AsInteger())
    n.attempts = std::max(n.attempts, *a->second.AsInteger() + 1);
}

void ProgressLog::NodeResult(const events::Event& evt) {
  NodeView& n = View(TextAt(evt, "nodeId"));
  n.status = TextAt(evt, "status");
  auto reused = evt.find("reused");
  n.reused = reused != evt.end() && reused->second.AsBool() && *reused->second.AsBool();
  n.where = base::EscapeControls(StringAt(evt, "pr") ? TextAt(evt, "pr") : TextAt(evt, "branch"));
  // Shortened before escaping, while a newline is still a newline: "run cancelled\nmore" becomes
  // "run cancelled".
  n.reason = base::EscapeControls(base::OneLine(TextAt(evt, "error"), kReasonMax));
  // A node skipped below a skipped one names where the chain began.
  if (const std::string root = TextAt(evt, "root");
      !root.empty() && TextAt(evt, "error").find("upstream " + base::Quote(root)) == std::string::npos) {
    // Looked up directly rather than through View, which would add a row for an unknown root. An
    // error naming "b" with root "a" gains " (root: a verify-failed)".
    auto it = index_.find(root);
    const std::string status = it == index_.end() ? "" : " " + nodes_[it->second].status;
    n.reason += fmt::format(" (root: {}{})", base::EscapeControls(root), status);
  }
  if (n.started) n.took = Clock::now() - *n.started;
  const bool done = model::IsStatus(n.status, model::Status::kDone);
  // Counted before the early return below, so reused nodes are part of the done figure in later
  // lines.
  if (done) ++done_;
  // Run setup has already said which nodes it took from an earlier run.
  if (n.reused) return;
  std::string message = Paint(n.status);
  if (!n.reason.empty()) message += ": " + n.reason;
  else if (done && !n.where.empty()) message += " → " + n.where;
  message += fmt::format(" ({}/{} done)", done_, nodes_.size());
  log_.Write(fmt::format("{} [{}] {}\n", base::UtcTimeOfDay(), n.id, message));
}

std::string ProgressLog::Paint(const std::string& status) const {
  if (!color_) return status;
  using model::Status;
  const std::optional<Status> s = model::ParseStatus(status);
  // Green for done, yellow for empty or skipped, red for the rest. Words that do not parse, such
  // as "unfinished", match neither test and come out red.
  const char* code = s == Status::kDone                              ? "32"
                     : s == Status::kEmpty || s == Status::kSkipped ? "33"
                                                                    : "31";
  return fmt::format("\033[{}m{}\033[0m", code, status);
}

void ProgressLog::RunFinished(const events::Event& evt) {
  // Cells stay uncoloured so they can be measured. The node pointer holds because the caller keeps
  // the lock and no node is added while the table is built.
  struct Row {
    std::string cells[5];
    std::string status;
    const NodeView* node;
  };
  std::vector<Row> rows;
  const std::string head[5] = {"id", "status", "attempts", "time", "branch / PR"};
  size_t w[5];
  for (size_t c = 0; c < 5; ++c) w[c] = Width(head[c]);
  std::map<std::string, int64_t> counts;
  for (const NodeView& n : nodes_) {
    std::string status = n.status.empty() ? "unfinished" : n.status;
    ++counts[status];
    Row r{.cells = {n.id, status, n.reused ? "reused" : n.attempts ? std::to_string(n.attempts) : "-",
                    n.started ? base::ShortDuration(Millis(n.took)) : "-",
                    n.where.empty() ? "-" : n.where},
          .status = status,
          .node = &n};
    for (size_t c = 0; c < 5; ++c) w[c] = std::max(w[c], Width(r.cells[c]));
    rows.push_back(std::move(r));
  }
  std::string out = "\nsummary:\n";
  auto line = [&](const std::string* cells, const std::string& shown, const std::string& reason) {
    // The status is padded by its plain width, as colour codes take no room on screen: "done" in a
    // column of 10 gets 6 spaces, painted or not. The subtraction cannot wrap, since each width is
    // the maximum over its column.
    std::string l = "  " + Pad(cells[0], w[0]) + "  " + shown +
                    std::string(w[1] - Width(cells[1]), ' ') + "  " + Pad(cells[2], w[2]) + "  " +
                    Pad(cells[3], w[3]) + "  " + Pad(cells[4], reason.empty() ? 0 : w[4]);
    if (!reason.empty()) l += "  " + reason;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  };
  line(head, head[1], "reason");
  for (const Row& r : rows) line(r.cells, Paint(r.status), r.node->reason);

  std::vector<std::string> parts;
  std::vector<std::string_view> words;
  // Lists the counts in the order of the status words, not the map's alphabetical one.
  for (const model::StatusWord& w : model::kStatusWords) words.push_back(w.Text);
  words.push_back("unfinished");
  for (std::string_view s : words)
    if (auto it = counts.find(std::string(s)); it != counts.end())
      parts.push_back(fmt::format("{} {}", it->second, s));
  out += fmt::format("{} node(s): {} — {}\n", nodes_.size(), base::Join(parts, ", "),
                     base::ShortDuration(Millis(Clock::now() - run_start_)));
  if (auto usage = evt.find("usage"); usage != evt.end() && usage->second.AsObject())
    out += UsageLine(*usage->second.AsObject());
  if (auto budget = evt.find("budget"); budget != evt.end() && budget->second.AsObject())
    out += BudgetLine(*budget->second.AsObject());
  if (cancelling_)
    out += "cancelled: run the same command again with --resume to keep what finished and "
           "do the rest\n";
  log_.Write(out);
}

}  // namespace cmd
