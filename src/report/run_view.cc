#include "report/run_view.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "model/model.h"

namespace report {

namespace {

std::string str(const nlohmann::json& e, const char* key) {
  const std::string* s = base::json::StringAt(e, key);
  return s ? *s : "";
}

int64_t integer(const nlohmann::json& e, const char* key, int64_t otherwise) {
  auto it = e.find(key);
  if (it == e.end() || !it->is_number_integer()) return otherwise;
  return it->get<int64_t>();
}

std::vector<std::string> strings(const nlohmann::json& e, const char* key) {
  std::vector<std::string> out;
  auto it = e.find(key);
  if (it == e.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

void Mask(const base::Redactor& secrets, std::string& text) {
  if (auto masked = secrets.Masked(text, base::Redactor::Format::kText)) text = std::move(*masked);
}

// Output comes in pieces, which may cut a secret in two: it is masked once
// joined, before anything of it is dropped.
void KeepTail(NodeView& n, std::string_view chunk, const base::Redactor* secrets) {
  n.Output.append(chunk);
  if (n.Output.size() > 2 * kOutputKept) {
    if (secrets) Mask(*secrets, n.Output);
    size_t cut = n.Output.size() - kOutputKept;
    // Never start inside a UTF-8 sequence.
    while (cut < n.Output.size() && (static_cast<unsigned char>(n.Output[cut]) & 0xC0) == 0x80) ++cut;
    n.Output.erase(0, cut);
    n.OutputCut = true;
  }
}

}  // namespace

std::optional<int64_t> ParseStamp(std::string_view s) {
  constexpr std::string_view shape = "0000-00-00T00:00:00.000Z";
  if (s.size() != shape.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = shape[i] == '0' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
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
  return t.time_since_epoch().count();
}

int64_t NodeView::Attempts() const {
  // A turn that waited for a usage limit says "implementing" again with the
  // same attempt: attempts are counted by their number.
  int64_t n = 0;
  for (const Phase& p : Phases)
    if (p.State == "implementing") n = std::max(n, p.Attempt < 0 ? n + 1 : p.Attempt + 1);
  return n;
}

bool RunView::AllPassed() const {
  if (!Finished || !RunError.empty()) return false;
  for (const NodeView& n : Nodes)
    if (auto status = model::ParseStatus(n.Status); !status || !model::Passed(*status))
      return false;
  return true;
}

std::string NodeView::Shown() const {
  if (!Status.empty()) return Status;
  if (Phases.empty()) return "pending";
  return Phases.back().State;
}

NodeView* RunView::Find(std::string_view id) {
  auto it = index_.find(std::string(id));
  return it == index_.end() ? nullptr : &Nodes[it->second];
}

NodeView& RunView::Get(const std::string& id) {
  auto [it, added] = index_.emplace(id, Nodes.size());
  if (added) {
    Nodes.emplace_back();
    Nodes.back().ID = id;
  }
  return Nodes[it->second];
}

void RunReader::Line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return;
  auto parsed = base::json::Parse(line);
  if (!parsed || !parsed->is_object()) {
    ++view_.BadLines;
    return;
  }
  const nlohmann::json& e = *parsed;
  const std::string type = str(e, "type");
  const int64_t t = ParseStamp(str(e, "t")).value_or(view_.LastMs);
  if (t > view_.LastMs) view_.LastMs = t;

  if (type == "run-started" || type.starts_with("node-") || type.starts_with("run-")) ++view_.Events;
  if (type == "run-started") {
    view_.StartMs = t;
    if (auto opts = e.find("opts"); opts != e.end() && opts->is_object()) {
      view_.Repo = str(*opts, "repo");
      view_.Base = str(*opts, "base");
    }
    if (auto dag = e.find("dag"); dag != e.end() && dag->is_array()) {
      for (const auto& d : *dag) {
        if (!d.is_object()) continue;
        NodeView& n = view_.Get(str(d, "id"));
        n.Title = str(d, "title");
        n.DependsOn = strings(d, "dependsOn");
        n.Verify = base::json::BoolAt(d, "verify").value_or(false);
        n.Retries = integer(d, "retries", 0);
      }
    }
  } else if (type == "node-state") {
    NodeView& n = view_.Get(str(e, "nodeId"));
    std::string state = str(e, "state");
    // The terminal state comes again as the node's result.
    if (model::ParseStatus(state)) return;
    n.Phases.push_back({std::move(state), integer(e, "attempt", -1), t});
  } else if (type == "node-output") {
    NodeView& n = view_.Get(str(e, "nodeId"));
    KeepTail(n, str(e, "chunk"), secrets_);
    if (std::string note = str(e, "activity"); !note.empty()) {
      if (n.Marks.size() == kMarksKept) n.Marks.erase(n.Marks.begin());
      n.Marks.push_back({t, base::OneLine(note, 200)});
    }
  } else if (type == "attempt-result") {
    if (!base::json::BoolAt(e, "passed").value_or(true))
      view_.Get(str(e, "nodeId")).GateFeedback[integer(e, "attempt", -1)] = str(e, "feedback");
  } else if (type == "node-result") {
    NodeView& n = view_.Get(str(e, "nodeId"));
    n.Status = str(e, "status");
    n.Branch = str(e, "branch");
    n.PR = str(e, "pr");
    n.Error = str(e, "error");
    n.Root = str(e, "root");
    n.Reused = base::json::BoolAt(e, "reused").value_or(false);
    n.EndMs = t;
    if (auto ch = e.find("changed"); ch != e.end() && ch->is_object()) {
      n.Changed.clear();
      for (const char* kind : {"added", "modified", "deleted"})
        for (const std::string& p : strings(*ch, kind)) n.Changed.push_back(std::string(kind) + ": " + p);
    }
  } else if (type == "run-finished") {
    view_.Finished = true;
  } else if (type == "run-error") {
    view_.RunError = str(e, "message");
  }
}

RunView RunReader::Take() {
  if (secrets_) {
    const base::Redactor& m = *secrets_;
    for (std::string* text : {&view_.Repo, &view_.Base, &view_.RunError}) Mask(m, *text);
    for (NodeView& n : view_.Nodes) {
      for (std::string* text : {&n.ID, &n.Title, &n.Status, &n.Branch, &n.PR, &n.Error, &n.Root, &n.Output})
        Mask(m, *text);
      for (std::string& dep : n.DependsOn) Mask(m, dep);
      for (std::string& changed : n.Changed) Mask(m, changed);
      for (Phase& p : n.Phases) Mask(m, p.State);
      for (auto& [attempt, feedback] : n.GateFeedback) Mask(m, feedback);
      for (Mark& mark : n.Marks) Mask(m, mark.Note);
    }
  }
  return std::move(view_);
}

}  // namespace report
