/*
 * Turns a NodeJob into one JSON object and back. EncodeNodeJob writes the members, and
 * DecodeNodeJob reads the same keys again, so a key changed on one side has to change on the
 * other. Decoding goes from the general to the particular: the text must parse, be an object,
 * carry the right version and have the required members before single values are read. The first
 * failure ends it, and its message passes through Bad, which puts "node description: " in front.
 */
#include "launch/node_job.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "dag/encode.h"
#include "dag/worktree.h"

namespace launch {

namespace {

namespace json = base::json;

// Writes only the options the node's side reads back; those left out, such as MaxParallel or
// budget, are not carried over. The turn limit goes out as a count of milliseconds, so 7 minutes
// becomes 420000.
json::Value Options(const model::Options& o) {
  return json::Record{{
      {"base", o.Base},
      {"branchPrefix", o.BranchPrefix},
      {"pr", o.PR},
      {"trust", o.Trust},
      {"keepWorktrees", o.KeepWorktrees},
      {"inheritMcp", o.InheritMcp},
      {"turnTimeoutMs", static_cast<int64_t>(o.turn_timeout.count())},
      {"sandbox", std::string(model::SandboxModeText(o.sandbox))},
      {"sandboxAllow", json::Array(o.sandbox_allow.begin(), o.sandbox_allow.end())},
      {"worktree", dag::EncodeWorktreePrep(o.prep)},
      {"portBase", o.port_base},
      {"worktreePool", o.worktree_pool},
      {"identity", json::Record{{{"name", o.commit_name}, {"email", o.commit_email}}}},
  }};
}

base::Error Bad(std::string_view what) { return base::Error::Format("node description: {}", what); }

// A member that may be missing, of the given reader's type.
template <typename T, typename Get>
base::Result<std::optional<T>> Optional(const nlohmann::json& obj, std::string_view key, Get get) {
  // The reader's answer has two layers: a failed result means the member could not be read as this
  // type, while a good result holding nothing means it is missing. Only the first is an error
  // here.
  auto v = get(obj, key);
  if (!v) return base::Fail(Bad(v.error().Message()));
  return std::move(*v);
}

// A member that must be there, of the given reader's type.
template <typename T, typename Get>
base::Result<T> Need(const nlohmann::json& obj, std::string_view key, Get get) {
  auto v = get(obj, key);
  if (!v) return base::Fail(Bad(v.error().Message()));
  // Unlike Optional, an empty inner value is refused too, which makes the second dereference below
  // valid.
  if (!*v) return base::Fail(Bad(fmt::format("{} is missing", key)));
  return std::move(**v);
}

base::Result<std::string> NeedString(const nlohmann::json& obj, std::string_view key) {
  return Need<std::string>(obj, key, json::GetString);
}

// Declared ahead because DecodeOptions uses it before its definition.
base::Result<std::vector<std::string>> DecodeStrings(const nlohmann::json& doc,
                                                     std::string_view key);

base::Result<model::Options> DecodeOptions(const nlohmann::json& doc) {
  const nlohmann::json* o = json::Field(doc, "options");
  if (!o || !o->is_object()) return base::Fail(Bad("options must be an object"));
  model::Options opts;
  opts.Base = TRY(NeedString(*o, "base"));
  opts.BranchPrefix = TRY(NeedString(*o, "branchPrefix"));
  opts.PR = TRY(Need<bool>(*o, "pr", json::GetBool));
  opts.Trust = TRY(Need<bool>(*o, "trust", json::GetBool));
  opts.KeepWorktrees = TRY(Need<bool>(*o, "keepWorktrees", json::GetBool));
  opts.InheritMcp = TRY(Need<bool>(*o, "inheritMcp", json::GetBool));
  const int64_t ms = TRY(Need<int64_t>(*o, "turnTimeoutMs", json::GetInt));
  // Zero passes, as it stands for no limit; -1 is refused.
  if (ms < 0) return base::Fail(Bad("turnTimeoutMs must not be negative"));
  opts.turn_timeout = std::chrono::milliseconds(ms);
  // Absent from descriptions of older runs: then as the defaults are.
  if (auto mode = TRY(Optional<std::string>(*o, "sandbox", json::GetString))) {
    // The match is exact, so "Auto" is refused rather than taken as "auto".
    auto parsed = model::ParseSandboxMode(*mode);
    if (!parsed)
      return base::Fail(
          Bad(fmt::format("sandbox {} is not auto, require or off", base::Quote(*mode))));
    opts.sandbox = *parsed;
  }
  opts.sandbox_allow = TRY(DecodeStrings(*o, "sandboxAllow"));
  // Without a "worktree" member opts.prep stays as default-built. With one, its content has to
  // pass both the decoder and CheckWorktreePrep before it is moved into the options.
  if (const nlohmann::json* w = json::Field(*o, "worktree")) {
    auto prep = dag::DecodeWorktreePrep(*w);
    if (!prep) return base::Fail(Bad(prep.error().Message()));
    if (auto checked = dag::CheckWorktreePrep(*prep); !checked)
      return base::Fail(Bad(checked.error().Message()));
    opts.prep = std::move(*prep);
  }
  // A missing port keeps the default from model::Options, 20000.
  if (auto port = TRY(Optional<int64_t>(*o, "portBase", json::GetInt))) opts.port_base = *port;
  // The pool the run settled on for the repository; a description without
  // one leaves the choice to the host (below 0).
  opts.worktree_pool = TRY(Optional<int64_t>(*o, "worktreePool", json::GetInt)).value_or(-1);
  // -1 gets through because it is what a missing member has just been turned into; -2 and lower
  // are refused.
  if (opts.worktree_pool < -1) return base::Fail(Bad("worktreePool must not be negative"));
  if (const nlohmann::json* id = json::Field(*o, "identity")) {
    // A missing name or email becomes empty, which leaves the choice to whatever git finds where
    // the node runs.
    opts.commit_name = TRY(Optional<std::string>(*id, "name", json::GetString)).value_or("");
    opts.commit_email = TRY(Optional<std::string>(*id, "email", json::GetString)).value_or("");
  }
  // One node at a time, in its own worktree; no pool to keep for others.
  opts.MaxParallel = 1;
  return opts;
}

// Reads a list in its given order. A missing member gives an empty list, not an error, but one
// element of another type refuses the whole list: [7,"zuv/a"] fails.
base::Result<std::vector<std::string>> DecodeStrings(const nlohmann::json& doc,
                                                     std::string_view key) {
  const nlohmann::json* list = json::Field(doc, key);
  std::vector<std::string> out;
  if (!list) return out;
  if (!list->is_array()) return base::Fail(Bad(fmt::format("{} must be a list of strings", key)));
  for (const nlohmann::json& s : *list) {
    if (!s.is_string()) return base::Fail(Bad(fmt::format("{} must be a list of strings", key)));
    out.push_back(s.get<std::string>());
  }
  return out;
}

base::Result<dag::Node> DecodeNode(const nlohmann::json& doc) {
  const nlohmann::json* raw = json::Field(doc, "node");
  if (!raw || !raw->is_object()) return base::Fail(Bad("node must be an object"));
  // The node is wrapped in a list of one so that the reader for whole node lists can decode it;
  // front() then takes that node out again.
  auto d = dag::FromNodeList(nlohmann::json::array({*raw}));
  if (!d) return base::Fail(Bad(d.error().Message()));
  dag::Node n = std::move(d->Nodes.front());
  // The id ends up directly behind the prefix in the branch name (model::NodeBranch), so one like
  // "../x" must not get further than this.
  if (!dag::ValidID(n.ID))
    return base::Fail(
        Bad(fmt::format("node id {} does not match {}", base::Quote(n.ID), dag::kIDPattern)));
  return n;
}

// Every member a description must have that this one lacks, all at once:
// someone writing one by hand learns the whole list from one try.
std::vector<std::string> MissingMembers(const nlohmann::json& doc) {
  struct Required {
    const char* object;  // "": the description itself
    std::vector<const char*> keys;
  };
  // Members with a fallback, such as "sandbox", "portBase" or "parentBranches", do not belong
  // here: listing one would refuse descriptions that decode today. The order of the rows and keys
  // is the order in the error message.
  static const Required kRequired[] = {
      {"", {"version", "node", "remote", "options", "models"}},
      {"options",
       {"base", "branchPrefix", "pr", "trust", "keepWorktrees", "inheritMcp", "turnTimeoutMs"}},
      {"models", {"worker", "reviewer"}},
  };
  std::vector<std::string> missing;
  for (const Required& r : kRequired) {
    const std::string within = r.object;
    const nlohmann::json* obj = within.empty() ? &doc : json::Field(doc, within);
    // With no "models" at all, the first row reports "models" and this skip keeps "models.worker"
    // and "models.reviewer" from being reported as well. An "options" that is not an object passes
    // here and is refused by DecodeOptions.
    if (!obj || !obj->is_object()) continue;  // missing itself, or refused for its type
    for (const char* key : r.keys)
      if (!json::Field(*obj, key)) missing.push_back(within.empty() ? key : within + "." + key);
  }
  return missing;
}

// Words the list for reading: one name gives "remote is missing", three give "a, b and c are
// missing".
base::Status RequireMembers(const nlohmann::json& doc) {
  std::vector<std::string> missing = MissingMembers(doc);
  if (missing.empty()) return {};
  if (missing.size() == 1) return base::Fail(Bad(missing.front() + " is missing"));
  // A copy, since pop_back destroys the element before the message is built.
  const std::string last = missing.back();
  missing.pop_back();
  return base::Fail(Bad(fmt::format("{} and {} are missing", base::Join(missing, ", "), last)));
}

}  // namespace

bool IsCommitId(std::string_view s) {
  // Lengths between the two are refused, so an abbreviated id does not pass.
  if (s.size() != 40 && s.size() != 64) return false;
  // Upper-case digits are refused. As only digits and letters get through, an accepted id cannot
  // begin with "-" and be taken for a command-line option.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Unset values are still written: an absent origin_tip as null, an empty base_commit as "".
// Nothing is checked here; a job with, say, three parent commits for two branches is refused only
// when it is decoded.
std::string EncodeNodeJob(const NodeJob& job) {
  json::Record r{{
      {"version", kNodeJobVersion},
      {"node", dag::EncodeNode(job.node)},
      {"parentBranches", json::Array(job.parentBranches.begin(), job.parentBranches.end())},
      {"parentCommits", json::Array(job.parent_commits.begin(), job.parent_commits.end())},
      {"baseCommit", job.base_commit},
      {"remote", job.remote},
      {"options", Options(job.options)},
      {"models", json::Record{{{"worker", job.model_worker}, {"reviewer", job.model_reviewer}}}},
      {"runner", json::Record{{{"node", job.nodeBin}, {"script", job.agent_runner}}}},
      {"originTip", job.origin_tip ? json::Value(*job.origin_tip) : json::Value(nullptr)},
      {"replaceable", job.replaceable},
      {"stdinHeld", job.stdin_held},
  }};
  return json::Encode(json::Value(std::move(r)));
}

base::Result<NodeJob> DecodeNodeJob(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return base::Fail(Bad(parsed.error().Message()));
  // Refers into `parsed`, which has to outlive every use of doc below.
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object()) return base::Fail(Bad("not a JSON object"));
  // Another version may have other members: that is what to say first.
  if (json::Field(doc, "version")) {
    const int64_t version = TRY(Need<int64_t>(doc, "version", json::GetInt));
    if (version != kNodeJobVersion)
      return base::Fail(
          Bad(fmt::format("version {} is not {} — run the same worker version on "
                          "both sides",
                          version, kNodeJobVersion)));
  }
  // A description without a version skips the check above and has "version" named here along with
  // whatever else it lacks.
  TRY(RequireMembers(doc));
  NodeJob job;
  job.node = TRY(DecodeNode(doc));
  job.parentBranches = TRY(DecodeStrings(doc, "parentBranches"));
  job.parent_commits = TRY(DecodeStrings(doc, "parentCommits"));
  // Commits and branches are paired by position, so two branches with three commits cannot be
  // matched up. An empty list is allowed: the commits are then read from origin.
  if (!job.parent_commits.empty() && job.parent_commits.size() != job.parentBranches.size())
    return base::Fail(Bad("parentCommits must match parentBranches"));
  for (const std::string& c : job.parent_commits)
    if (!IsCommitId(c)) return base::Fail(Bad(fmt::format("{} is no commit id", base::Quote(c))));
  // A missing member and "" mean the same, no fixed base commit, so only a non-empty value has to
  // be a commit id.
  job.base_commit = TRY(json::GetString(doc, "baseCommit")).value_or("");
  if (!job.base_commit.empty() && !IsCommitId(job.base_commit))
    return base::Fail(Bad(fmt::format("{} is no commit id", base::Quote(job.base_commit))));
  job.remote = TRY(NeedString(doc, "remote"));
  job.options = TRY(DecodeOptions(doc));
  const nlohmann::json* models = json::Field(doc, "models");
  if (!models || !models->is_object()) return base::Fail(Bad("models must be an object"));
  job.model_worker = TRY(NeedString(*models, "worker"));
  job.model_reviewer = TRY(NeedString(*models, "reviewer"));
  // The whole object may be missing, and so may either member; what is missing ends up as an empty
  // string. A value of the wrong type is refused with one message for both.
  if (const nlohmann::json* r = json::Field(doc, "runner")) {
    auto node_bin = json::GetString(*r, "node");
    auto script = json::GetString(*r, "script");
    if (!node_bin || !script)
      return base::Fail(Bad("runner.node and runner.script must be strings"));
    job.nodeBin = node_bin->value_or("");
    job.agent_runner = script->value_or("");
  }
  auto tip = json::GetString(doc, "originTip");
  if (!tip) return base::Fail(Bad(tip.error().Message()));
  // The first * opens the result, the second the optional inside it. A missing tip skips the check
  // and stays nullopt, which says that origin had no such branch when the run started.
  if (*tip && !IsCommitId(**tip))
    return base::Fail(Bad(fmt::format("{} is no commit id", base::Quote(**tip))));
  job.origin_tip = *tip;
  auto replaceable = json::GetBool(doc, "replaceable");
  if (!replaceable) return base::Fail(Bad(replaceable.error().Message()));
  // Defaults to false, so a node may replace an existing branch only when the description says so.
  job.replaceable = replaceable->value_or(false);
  auto held = json::GetBool(doc, "stdinHeld");
  if (!held) return base::Fail(Bad(held.error().Message()));
  // Without the member, the run has not promised to keep stdin open, so its end must not be read
  // as a request to stop.
  job.stdin_held = held->value_or(false);
  return job;
}

}  // namespace launch
