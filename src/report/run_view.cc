/*
 * Builds the view of a run from its events, one JSON line at a time. RunReader::Line sorts each
 * line by type and files it under the run or under a node, which Get creates on first mention, so
 * events may come before or without the line that lists the graph. Take masks the gathered texts
 * and hands the view over, and is therefore the last call on a reader. The attempt count, the
 * status shown and the overall verdict are not stored but worked out on request.
 */
#include "report/run_view.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "model/model.h"

namespace report {

namespace {

std::string Str(const nlohmann::json& e, const char* key) {
  const std::string* s = base::json::StringAt(e, key);
  return s ? *s : "";
}

// A missing key and a value that is no integer, such as "1" or 1.5, both give the fallback.
int64_t Integer(const nlohmann::json& e, const char* key, int64_t otherwise) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_number_integer()) return otherwise;
  return it->get<int64_t>();
}

void Mask(const base::Redactor& secrets, std::string& text) {
  if (auto masked = secrets.Masked(text, base::Redactor::Format::kText)) text = std::move(*masked);
}

// Output comes in pieces, which may cut a secret in two: it is masked once
// joined, before anything of it is dropped.
void KeepTail(NodeView& n, std::string_view chunk, const base::Redactor* secrets) {
  n.output.append(chunk);
  // Trimming waits for twice the kept amount, so that the erase need not run for each small chunk.
  if (n.output.size() > 2 * kOutputKept) {
    if (secrets) Mask(*secrets, n.output);
    size_t cut = n.output.size() - kOutputKept;
    // Never start inside a UTF-8 sequence.
    while (cut < n.output.size() && (static_cast<unsigned char>(n.output[cut]) & 0xC0) == 0x80)
      ++cut;
    n.output.erase(0, cut);
    n.output_cut = true;
  }
}

}  // namespace

std::optional<int64_t> ParseStamp(std::string_view s) {
  // A 0 stands for any digit; other characters must match exactly. The fixed length also makes the
  // offsets read below valid.
  constexpr std::string_view kShape = "0000-00-00T00:00:00.000Z";
  if (s.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = kShape[i] == '0' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  using namespace std::chrono;
  // The shape is all that is checked: a month or day out of range counts on
  // from the first of the year or month ("02-30" is "03-01"), so a damaged
  // stamp still orders where its digits put it.
  const year_month ym = year(num(0, 4)) / January + months(num(5, 2) - 1);
  const sys_days date = sys_days(ym / 1) + days(num(8, 2) - 1);
  const auto t = date + hours(num(11, 2)) + minutes(num(14, 2)) + seconds(num(17, 2)) +
                 milliseconds(num(20, 3));
  // Adding milliseconds made that the unit of t, so this counts milliseconds since 1970.
  return t.time_since_epoch().count();
}

int64_t NodeView::Attempts() const {
  // A turn that waited for a usage limit says "implementing" again with the
  // same attempt: attempts are counted by their number.
  int64_t n = 0;
  // Attempt numbers start at 0, so phases numbered 0, 0, 1 bring n to 1, 1, 2. A negative number,
  // meaning none was given, counts as a new attempt.
  for (const Phase& p : phases)
    if (p.state == "implementing") n = std::max(n, p.attempt < 0 ? n + 1 : p.attempt + 1);
  return n;
}

// A node whose status is unknown or missing keeps the run from passing; a finished run without
// nodes or error passes.
bool RunView::AllPassed() const {
  if (!finished || !RunError.empty()) return false;
  for (const NodeView& n : Nodes)
    if (auto status = model::ParseStatus(n.Status); !status || !model::Passed(*status))
      return false;
  return true;
}

std::string NodeView::Shown() const {
  if (!Status.empty()) return Status;
  if (phases.empty()) return "pending";
  return phases.back().state;
}

NodeView* RunView::Find(std::string_view id) {
  auto it = index_.find(std::string(id));
  return it == index_.end() ? nullptr : &Nodes[it->second];
}

// The size before the insertion is the index the new node will have. Positions are stored, not
// addresses, so they stay right as Nodes grows.
NodeView& RunView::Get(const std::string& id) {
  auto [it, added] = index_.emplace(id, Nodes.size());
  if (added) {
    Nodes.emplace_back();
    Nodes.back().ID = id;
  }
  return Nodes[it->second];
}

namespace {

// "run-started": when, where, and the graph with each node's title,
// dependencies, gate and retries.
void ReadRunStarted(RunView& view, const nlohmann::json& e, int64_t t) {
  view.start_ms = t;
  if (auto opts = e.find("opts"); opts != e.end() && opts->is_object()) {
    view.Repo = Str(*opts, "repo");
    view.Base = Str(*opts, "base");
  }
  if (auto dag = e.find("dag"); dag != e.end() && dag->is_array()) {
    for (const auto& d : *dag) {
      if (!d.is_object()) continue;
      // A second run-started line overwrites these fields for the nodes it lists and leaves their
      // phases, and other nodes, alone.
      NodeView& n = view.Get(Str(d, "id"));
      n.Title = Str(d, "title");
      n.DependsOn = base::json::StringsAt(d, "dependsOn");
      n.Verify = base::json::BoolAt(d, "verify").value_or(false);
      n.Retries = Integer(d, "retries", 0);
    }
  }
}

// "node-result": how the node ended, at `t`.
void ReadNodeResult(NodeView& n, const nlohmann::json& e, int64_t t) {
  n.Status = Str(e, "status");
  n.Branch = Str(e, "branch");
  n.PR = Str(e, "pr");
  n.Error = Str(e, "error");
  n.root = Str(e, "root");
  n.reused = base::json::BoolAt(e, "reused").value_or(false);
  n.end_ms = t;
  // Without this object, a list from an earlier result stays. Entries read like "added: src/a.cc".
  if (auto ch = e.find("changed"); ch != e.end() && ch->is_object()) {
    n.Changed.clear();
    for (const char* kind : {"added", "modified", "deleted"})
      for (const std::string& p : base::json::StringsAt(*ch, kind))
        n.Changed.push_back(std::string(kind) + ": " + p);
  }
}

}  // namespace

void RunReader::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return;
  auto parsed = base::json::Parse(line);
  if (!parsed || !parsed->is_object()) {
    ++view_.bad_lines;
    return;
  }
  const nlohmann::json& e = *parsed;
  const std::string type = Str(e, "type");
  // last_ms does not go back: after 09.000, a line stamped 06.500 keeps its own time, and one
  // without a valid stamp gets 09.000.
  const int64_t t = ParseStamp(Str(e, "t")).value_or(view_.last_ms);
  if (t > view_.last_ms) view_.last_ms = t;

  // Types with these prefixes count even if no branch below handles them; attempt-result does not
  // count.
  if (type == "run-started" || type.starts_with("node-") || type.starts_with("run-"))
    ++view_.events;
  if (type == "run-started") {
    ReadRunStarted(view_, e, t);
  } else if (type == "node-state") {
    NodeView& n = view_.Get(Str(e, "nodeId"));
    std::string state = Str(e, "state");
    // The terminal state comes again as the node's result.
    if (model::ParseStatus(state)) return;
    // -1 marks a state that came without an attempt number.
    n.phases.push_back({std::move(state), Integer(e, "attempt", -1), t});
  } else if (type == "node-output") {
    NodeView& n = view_.Get(Str(e, "nodeId"));
    KeepTail(n, Str(e, "chunk"), secrets_);
    if (std::string note = Str(e, "activity"); !note.empty()) {
      if (n.marks.size() == kMarksKept) n.marks.erase(n.marks.begin());
      n.marks.push_back({t, base::OneLine(note, 200)});
    }
  } else if (type == "attempt-result") {
    // A line that does not say whether the gate passed is taken as passed. Feedback is stored by
    // attempt, so a repeat replaces the earlier text.
    if (!base::json::BoolAt(e, "passed").value_or(true))
      view_.Get(Str(e, "nodeId")).gate_feedback[Integer(e, "attempt", -1)] = Str(e, "feedback");
  } else if (type == "node-result") {
    ReadNodeResult(view_.Get(Str(e, "nodeId")), e, t);
  } else if (type == "run-finished") {
    view_.finished = true;
  } else if (type == "run-error") {
    view_.RunError = Str(e, "message");
  }
}

RunView RunReader::Take() {
  // Without a redactor the texts go out as read. Output is masked here in joined form, since a
  // secret may have come in two chunks.
  if (secrets_) {
    const base::Redactor& m = *secrets_;
    for (std::string* text : {&view_.Repo, &view_.Base, &view_.RunError}) Mask(m, *text);
    for (NodeView& n : view_.Nodes) {
      for (std::string* text :
           {&n.ID, &n.Title, &n.Status, &n.Branch, &n.PR, &n.Error, &n.root, &n.output})
        Mask(m, *text);
      for (std::string& dep : n.DependsOn) Mask(m, dep);
      for (std::string& changed : n.Changed) Mask(m, changed);
      for (Phase& p : n.phases) Mask(m, p.state);
      for (auto& [attempt, feedback] : n.gate_feedback) Mask(m, feedback);
      for (Mark& mark : n.marks) Mask(m, mark.note);
    }
  }
  // Returning a member would copy it; the move spares that and leaves view_ moved from.
  return std::move(view_);
}

}  // namespace report
