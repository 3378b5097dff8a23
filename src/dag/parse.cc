// Decoding of the DAG document into normalised nodes. Members are matched
// exactly, then without regard to ASCII letter case; unknown keys are
// ignored and null counts as absent. Strings are moved out of the decoded
// document, which is ours alone, so a large graph is not copied twice.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "dag/dag.h"
#include "dag/worktree.h"

namespace dag {

namespace {

using nlohmann::json;

constexpr int64_t kDefaultTimeoutMs = 600000;
constexpr size_t kWarningsShown = 20;

// A member of a record, for taking its value apart. `obj` belongs to the
// document being decoded, which is never shared.
json* Member(json& obj, std::string_view key) {
  return const_cast<json*>(base::json::Field(obj, key));
}

// Where in the document a value sits; turned into text only for an error,
// so the common path formats nothing per node.
struct Loc {
  std::string_view list;  // "nodes" or "tasks"
  size_t index = 0;       // position in that list
  std::string_view parent;  // "verify" inside a gate, else empty
};

base::Error TypeError(const json& v, const Loc& at, std::string_view member,
                      std::string_view want) {
  std::string field = fmt::format("{}[{}]", at.list, at.index);
  for (std::string_view part : {at.parent, member}) {
    if (part.empty()) continue;
    field.push_back('.');
    field.append(part);
  }
  return base::Error::Format("json: cannot unmarshal {} into field \"{}\" of type {}",
                             base::json::KindName(v), field, want);
}

// Reads a string member into `out`, which keeps its value when the member
// is absent.
base::Status TakeString(json& obj, std::string_view key, const Loc& at, std::string& out) {
  json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return base::Fail(TypeError(*v, at, key, "string"));
  out = std::move(v->get_ref<std::string&>());
  return {};
}

// Integers only: numbers with a fraction or an exponent, or outside the
// signed 64-bit range, are refused.
base::Result<std::optional<int64_t>> TakeInt(json& obj, std::string_view key, const Loc& at) {
  json* v = Member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= uint64_t{std::numeric_limits<int64_t>::max()}) return static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    return v->get<int64_t>();
  }
  return base::Fail(TypeError(*v, at, key, "int64"));
}

// A limit in US dollars: a number above zero.
base::Result<std::optional<double>> TakeDollars(json& obj, std::string_view key, const Loc& at) {
  json* v = Member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) return base::Fail(TypeError(*v, at, key, "number"));
  const double usd = v->get<double>();
  if (!(usd > 0))
    return base::Fail(base::Error::Format("{}[{}].{} must be a number of US dollars above 0, not {}",
                                          at.list, at.index, key, v->dump()));
  return usd;
}

base::Result<std::vector<std::string>> TakeStrings(json& obj, std::string_view key,
                                                   const Loc& at) {
  std::vector<std::string> out;
  json* v = Member(obj, key);
  if (!v) return out;
  if (!v->is_array()) return base::Fail(TypeError(*v, at, key, "array of strings"));
  out.reserve(v->size());
  for (json& e : *v) {
    if (e.is_string()) {
      out.push_back(std::move(e.get_ref<std::string&>()));
    } else if (e.is_null()) {
      out.emplace_back();  // null leaves the entry empty
    } else {
      return base::Fail(
          TypeError(e, at, fmt::format("{}[{}]", key, out.size()), "string"));
    }
  }
  return out;
}

constexpr std::string_view kNodeKeys[] = {"id",      "title", "prompt", "dependsOn", "verify",
                                          "retries", "pr",    "agent",  "model",
                                          "maxCostUsd"};
constexpr std::string_view kVerifyKeys[] = {"command", "reviewer", "timeoutMs"};

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Levenshtein distance, letter case ignored; long keys are compared by
// their first 64 bytes, which is plenty to tell a misspelling.
size_t Distance(std::string_view a, std::string_view b) {
  a = a.substr(0, 64);
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (Lower(a[i - 1]) != Lower(b[j - 1]))});
      diag = up;
    }
  }
  return row[b.size()];
}

// One warning per key of `obj` that none of `known` matches; `where` names
// the object only when there is something to say.
template <size_t N, typename Where>
void WarnUnknownKeys(const json& obj, const std::string_view (&known)[N], const Where& where,
                     std::vector<std::string>& warnings) {
  for (const auto& [key, value] : obj.items()) {
    std::string_view closest;
    size_t best = SIZE_MAX;
    for (std::string_view k : known) {
      if (EqualFold(key, k)) {
        best = 0;
        break;
      }
      if (size_t d = Distance(key, k); d < best) {
        best = d;
        closest = k;
      }
    }
    if (best == 0) continue;
    warnings.push_back(fmt::format("{}: unknown key {} is ignored; the closest known key is {}",
                                   where(), base::Quote(key), base::Quote(closest)));
  }
}

std::string NodeName(std::string_view id, const Loc& at) {
  std::string name = fmt::format("{}[{}]", at.list, at.index);
  if (!id.empty()) name += " " + base::Quote(id);
  return name;
}

// A gate counts only when it has a command or a reviewer that is not blank;
// both are kept exactly as written.
base::Result<std::optional<Verify>> normalizeVerify(json& node, const Loc& node_at,
                                                    std::string_view id,
                                                    std::vector<std::string>& warnings) {
  json* raw = Member(node, "verify");
  if (!raw) return std::nullopt;
  if (!raw->is_object()) return base::Fail(TypeError(*raw, node_at, "verify", "object"));
  WarnUnknownKeys(*raw, kVerifyKeys, [&] { return NodeName(id, node_at) + " verify"; }, warnings);
  Loc at = node_at;
  at.parent = "verify";
  Verify v;
  TRY(TakeString(*raw, "command", at, v.Command));
  TRY(TakeString(*raw, "reviewer", at, v.Reviewer));
  std::optional<int64_t> timeout = TRY(TakeInt(*raw, "timeoutMs", at));
  if (base::IsBlank(v.Command)) v.Command.clear();
  if (base::IsBlank(v.Reviewer)) v.Reviewer.clear();
  if (v.Command.empty() && v.Reviewer.empty()) return std::nullopt;
  v.TimeoutMs = timeout && *timeout > 0 ? *timeout : kDefaultTimeoutMs;
  return v;
}

// The same slip in every node of a large document says nothing new after
// the first few.
void CapWarnings(std::vector<std::string>& warnings) {
  if (warnings.size() <= kWarningsShown) return;
  size_t more = warnings.size() - kWarningsShown;
  warnings.resize(kWarningsShown);
  warnings.push_back(fmt::format("and {} more unknown key(s)", more));
}

base::Result<Node> NormalizeNode(json& raw, const Loc& at, std::vector<std::string>& warnings) {
  Node n;
  if (raw.is_null()) return n;  // every member absent; the empty id fails validation
  if (!raw.is_object()) return base::Fail(TypeError(raw, at, "", "object"));
  TRY(TakeString(raw, "id", at, n.ID));
  WarnUnknownKeys(raw, kNodeKeys, [&] { return NodeName(n.ID, at); }, warnings);
  if (json* t = Member(raw, "title")) {
    if (!t->is_string()) return base::Fail(TypeError(*t, at, "title", "string"));
    n.Title = std::move(t->get_ref<std::string&>());
  } else {
    n.Title = n.ID;
  }
  TRY(TakeString(raw, "prompt", at, n.Prompt));
  n.DependsOn = TRY(TakeStrings(raw, "dependsOn", at));
  n.Verify = TRY(normalizeVerify(raw, at, n.ID, warnings));
  n.Retries = std::max<int64_t>(0, TRY(TakeInt(raw, "retries", at)).value_or(0));
  if (json* pr = Member(raw, "pr")) {
    if (!pr->is_boolean()) return base::Fail(TypeError(*pr, at, "pr", "bool"));
    n.PR = pr->get<bool>();
  }
  TRY(TakeString(raw, "agent", at, n.Agent));
  if (std::string_view t = base::TrimUnicodeSpace(n.Agent); t.size() != n.Agent.size())
    n.Agent = std::string(t);
  n.max_cost_usd = TRY(TakeDollars(raw, "maxCostUsd", at));
  TRY(TakeString(raw, "model", at, n.Model));
  if (std::string_view t = base::TrimUnicodeSpace(n.Model); t.size() != n.Model.size())
    n.Model = std::string(t);
  return n;
}

// Nodes are normalised as the reader finishes each one and then dropped
// from the document, so a large graph never exists as a whole decoded
// tree: building and freeing that tree costs more than everything else.
// What stays of the top level are the node-list members with their lists
// emptied, which keeps the exact-then-case-insensitive choice of a list
// to the same rules as every other member.
class Collector {
 public:
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    if (depth == 0 && (event == E::object_start || event == E::array_start)) {
      top_is_object_ = event == E::object_start;
      return true;
    }
    if (depth == 1 && top_is_object_) {
      if (event == E::key) return EnterMember(parsed.get_ref<const std::string&>());
      if (event == E::array_start) in_list_ = current_ != nullptr;
      if (event == E::array_end || event == E::object_end) in_list_ = false;
      return true;
    }
    if (depth != 2 || !in_list_) return true;
    switch (event) {
      case E::object_end:
      case E::array_end:
      case E::value:
        AddElement(parsed);
        return false;  // normalised; the document keeps no copy
      default:
        return true;
    }
  }

  // The nodes of the list member chosen from what is left of the document.
  base::Result<DAG> Finish(json& doc) {
    DAG d;
    if (doc.is_null()) return d;
    if (!doc.is_object())
      return base::Fail(base::Error::Format(
          "json: cannot unmarshal {} into a DAG document (object)", base::json::KindName(doc)));
    if (json* w = Member(doc, "worktree")) d.worktree = TRY(DecodeWorktreePrep(*w));
    std::string_view name = "nodes";
    json* list = Member(doc, name);
    if (!list) list = Member(doc, name = "tasks");
    if (!list) return d;
    if (!list->is_array())
      return base::Fail(base::Error::Format(
          "json: cannot unmarshal {} into field \"{}\" of type array of objects",
          base::json::KindName(*list), name));
    for (auto& [key, value] : doc.items()) {
      if (&value != list) continue;
      List& l = lists_[key];
      if (l.err) return base::Fail(std::move(*l.err));
      d.Nodes = std::move(l.nodes);
      d.warnings = std::move(l.warnings);
      CapWarnings(d.warnings);
      break;
    }
    return d;
  }

 private:
  // One member that may be the node list, as read so far.
  struct List {
    std::string_view name;  // "nodes" or "tasks"
    std::vector<Node> nodes;
    std::vector<std::string> warnings;
    size_t count = 0;
    std::optional<base::Error> err;  // the first element that failed
  };

  bool EnterMember(const std::string& key) {
    current_ = nullptr;
    std::string_view name = EqualFold(key, "nodes")   ? "nodes"
                            : EqualFold(key, "tasks") ? "tasks"
                                                      : "";
    if (name.empty()) return EqualFold(key, "worktree");  // others ignored, so not kept either
    current_ = &lists_[key];
    *current_ = List{.name = name, .nodes = {}, .warnings = {}, .count = 0, .err = std::nullopt};
    return true;
  }

  void AddElement(json& raw) {
    List& l = *current_;
    Loc at{.list = l.name, .index = l.count++, .parent = {}};
    if (l.err) return;
    base::Result<Node> n = NormalizeNode(raw, at, l.warnings);
    if (!n) {
      l.err = std::move(n).error();
      l.nodes.clear();
      l.warnings.clear();
      return;
    }
    l.nodes.push_back(std::move(*n));
  }

  bool top_is_object_ = false;
  bool in_list_ = false;
  List* current_ = nullptr;
  std::map<std::string, List, std::less<>> lists_;
};

// The reader's own description of a syntax error, without its exception tag.
base::Error ReaderError(const json::exception& e) {
  std::string_view what = e.what();
  if (auto p = what.find("] "); what.starts_with("[json.exception") && p != what.npos)
    what.remove_prefix(p + 2);
  return base::Error(std::string(what));
}

}  // namespace

base::Result<DAG> Parse(std::string_view data) {
  Collector collect;
  base::Result<DAG> d;
  try {
    json doc = json::parse(data, std::ref(collect));
    d = collect.Finish(doc);
  } catch (const json::exception& e) {
    d = base::Fail(ReaderError(e));
  }
  if (!d) return base::Fail(base::Error::Wrap("invalid DAG JSON: ", std::move(d).error()));
  return d;
}

base::Result<DAG> FromNodeList(json list) {
  auto decode = [&]() -> base::Result<DAG> {
    DAG d;
    if (list.is_null()) return d;
    if (!list.is_array())
      return base::Fail(base::Error::Format(
          "json: cannot unmarshal {} into field \"nodes\" of type array of objects",
          base::json::KindName(list)));
    d.Nodes.reserve(list.size());
    for (json& raw : list) {
      Loc at{.list = "nodes", .index = d.Nodes.size(), .parent = {}};
      d.Nodes.push_back(TRY(NormalizeNode(raw, at, d.warnings)));
    }
    CapWarnings(d.warnings);
    return d;
  };
  base::Result<DAG> d = decode();
  if (!d) return base::Fail(base::Error::Wrap("invalid DAG JSON: ", std::move(d).error()));
  return d;
}

base::Result<DAG> ParseAndValidate(std::string_view data) {
  DAG d = TRY(Parse(data));
  TRY(Validate(d));
  return d;
}

}  // namespace dag
