/*
 * Runs each node as a child process built from a command template, sends it a job on stdin and
 * turns the JSON lines on its stdout into relayed events and one result. Run fills in the job,
 * using commits recorded from nodes that passed earlier, and Launch drives the process through
 * Relay and TailingOutput. A passed node's branch is then queued for a background thread, which
 * fetches queued branches in batches and recreates them locally. The queue, the recorded commits
 * and the finishing flag share one mutex. Finish drains the queue and joins the thread, so it
 * belongs after the last Run: a branch queued later would have no thread to take it.
 */
#include "launch/launcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "agent/runner.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "events/catalog.h"
#include "gitx/git.h"
#include "gitx/owned.h"

namespace launch {

namespace {

// How long a stopped node is given, after its stdin closes and again after
// SIGTERM, to stop its agent and remove its worktree.
constexpr std::chrono::seconds kStopGrace{15};
// Event lines of a remote node are small: output comes in pieces of 64 KiB.
constexpr size_t kMaxEventLine = size_t{1} << 20;
constexpr size_t kStderrTail = 4096;

// Passes the launcher's stderr on to the run's log and keeps its end for the
// error of a launcher that fails.
class TailingOutput : public base::Output {
 public:
  explicit TailingOutput(base::Output* next) : next_(next) {}
  void Write(std::string_view bytes) override {
    // Forwarded outside the lock, which guards only tail_; a null next_ just drops the forwarding.
    if (next_) next_->Write(bytes);
    std::lock_guard lock(mu_);
    tail_.append(bytes);
    // Trimming waits for twice the limit, so small writes rarely pay for moving the buffer: 8190
    // bytes plus 10 make 8200, of which the first 4104 go and 4096 stay.
    if (tail_.size() > 2 * kStderrTail) tail_.erase(0, tail_.size() - kStderrTail);
  }
  std::string Tail() const {
    std::lock_guard lock(mu_);
    std::string_view t = tail_;
    // Between trims the buffer may hold up to 8192 bytes, so it is cut again here. The view points
    // into tail_, so the copy has to be made while the lock is held.
    if (t.size() > kStderrTail) t.remove_prefix(t.size() - kStderrTail);
    return std::string(base::TrimSpace(t));
  }

 private:
  base::Output* next_;
  mutable std::mutex mu_;
  std::string tail_;
};

// The search resumes behind the inserted text, so an id that itself contains "{id}" is not
// expanded again. `from` must not be empty, as an empty string matches everywhere and the loop
// would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The flat members of a remote event (strings, numbers, booleans) make up
// the event relayed; node-state and node-output have no others.
events::Event FlatCopy(const nlohmann::json& e) {
  events::Event out;
  for (const auto& [key, v] : e.items()) {
    // is_number also holds for integers, so the integer test comes first: 3 stays an int64_t and
    // 0.5 becomes a double. Nulls, arrays and objects match no case and are dropped.
    if (v.is_string())
      out.emplace(key, v.get<std::string>());
    else if (v.is_boolean())
      out.emplace(key, v.get<bool>());
    else if (v.is_number_integer())
      out.emplace(key, v.get<int64_t>());
    else if (v.is_number())
      out.emplace(key, v.get<double>());
  }
  return out;
}

// The remote node's node-result as a result of this run's.
base::Result<model::Result> DecodeResult(const nlohmann::json& e, const dag::Node& node,
                                         const std::string& branch) {
  model::Result r;
  r.Node = node;
  const std::string* status = base::json::StringAt(e, "status");
  auto parsed = status ? model::ParseStatus(*status) : std::nullopt;
  if (!parsed) return base::Fail("the node reported a result without a known status");
  r.Status = *parsed;
  const std::string* reported = base::json::StringAt(e, "branch");
  // The name must equal the one computed on this side, because Run uses that name to record the
  // commit and to queue the branch for fetching. A missing name fails too, shown as an empty one.
  if (!reported || *reported != branch)
    return base::Fail(base::Error::Format("the node reported branch {}, not {}",
                                          base::Quote(reported ? *reported : ""),
                                          base::Quote(branch)));
  r.Branch = branch;
  if (const std::string* pr = base::json::StringAt(e, "pr")) r.PR = *pr;
  if (const std::string* err = base::json::StringAt(e, "error")) r.Error = *err;
  // Text that is not a commit id is ignored rather than failing the node; Run adopts a branch only
  // when a commit is set.
  if (const std::string* commit = base::json::StringAt(e, "commit"); commit && IsCommitId(*commit))
    r.commit = *commit;
  r.usage = agent::DecodeUsage(e);
  return r;
}

// Reads the remote node's stdout: progress events are relayed, its closing
// state and result are kept for the scheduler, which reports them itself.
class Relay {
 public:
  // Node and sink are held by reference and must outlive the relay.
  Relay(const dag::Node& node, std::string branch, events::Sink& sink)
      : node_(node), branch_(std::move(branch)), sink_(sink) {}

  void Line(std::string_view line) {
    auto parsed = base::json::Parse(line);
    // A launcher may print text of its own on stdout, so lines that are not JSON objects are
    // skipped without an error.
    if (!parsed || !parsed->is_object()) return;
    const std::string* type = base::json::StringAt(*parsed, "type");
    const std::string* id = base::json::StringAt(*parsed, "nodeId");
    if (!type || !id || *id != node_.ID) return;
    if (*type == "node-result") {
      // A decoding failure is stored as well, so Launch can report it instead of saying that no
      // result came. A later node-result line replaces an earlier one.
      result_ = DecodeResult(*parsed, node_, branch_);
      return;
    }
    if (*type == "node-state") {
      const std::string* state = base::json::StringAt(*parsed, "state");
      if (!state || model::ParseStatus(*state)) return;
    } else if (*type != "node-output" && *type != "attempt-result") {
      return;
    }
    events::Event e = FlatCopy(*parsed);
    sink_.Emit(e);
  }

  // An empty optional means no node-result line was seen for this node; a filled one may still
  // hold a failure. The reference lets Launch move the result out.
  std::optional<base::Result<model::Result>>& Result() { return result_; }

 private:
  const dag::Node& node_;
  std::string branch_;
  events::Sink& sink_;
  std::optional<base::Result<model::Result>> result_;
};

}  // namespace

base::Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: '' yields one empty word, while a run of blanks yields none.
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return base::Fail("unterminated ' quote");
      word.append(line.substr(i + 1, end - i - 1));
      // Leaves i on the closing quote, which the loop's ++i then steps over. For 'a b' at 0, end
      // is 4 and the three characters from 1 are copied.
      i = end;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) return base::Fail("unterminated \" quote");
        if (line[i] == '"') break;
        // Before any other character the backslash is ordinary text, so \x keeps both characters.
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("\"\\$`\n").find(line[i + 1]) != std::string_view::npos) {
          // A backslash before a newline joins the two lines, so neither character is added.
          if (line[++i] != '\n') word += line[i];
          continue;
        }
        word += line[i];
      }
    } else if (c == '\\') {
      if (i + 1 >= line.size()) return base::Fail("a backslash ends the line");
      if (line[++i] != '\n') word += line[i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::vector<std::string> LauncherArgv(const std::vector<std::string>& words,
                                      const std::vector<std::string>& node_command,
                                      std::string_view id) {
  std::vector<std::string> argv;
  for (const std::string& w : words) {
    // The command's words go in unchanged, without "{id}" replacement, and stay separate
    // arguments.
    if (w == "{}") {
      argv.insert(argv.end(), node_command.begin(), node_command.end());
      continue;
    }
    argv.push_back(ReplaceAll(w, "{id}", id));
  }
  return argv;
}

base::Status AdoptRemoteBranches(const base::Context& ctx, const std::string& root,
                                 const std::vector<std::pair<std::string, std::string>>& branches,
                                 base::Output* log) {
  // With no patterns, for-each-ref would list every ref, and the fetch would fall back on the
  // configured refspecs.
  if (branches.empty()) return {};
  gitx::Args fetch = {"fetch", "--quiet", "--no-auto-maintenance", "origin", gitx::kEndOfOptions};
  gitx::Args list = {"for-each-ref", "--format=%(refname)", gitx::kEndOfOptions};
  for (const auto& [branch, commit] : branches) {
    // The plus lets the tracking ref move even when the branch was rewritten on origin and the
    // update is not a fast-forward.
    fetch.push_back("+refs/heads/" + branch + ":refs/remotes/origin/" + branch);
    list.push_back("refs/heads/" + branch);
  }
  TRY(gitx::Run(ctx, root, fetch));
  std::set<std::string> existing;
  for (std::string& ref : base::Split(TRY(gitx::Run(ctx, root, list)), '\n'))
    existing.insert(std::move(ref));

  std::string marks;  // one transaction for all the ownership marks
  for (const auto& [branch, commit] : branches) {
    // The lock is taken anew for each branch and not held over the batch. A failure inside stays
    // with its branch: it is logged, gets no ownership mark, and the others go on.
    auto adopted = gitx::WithWorktreeLock([&]() -> base::Status {
      // git branch refuses a name that exists, so the old branch has to be released first.
      if (existing.count("refs/heads/" + branch)) TRY(gitx::ReleaseBranchLocked(ctx, root, branch));
      // Made from origin's branch, which holds the commit: tracking it.
      TRY(gitx::Run(
          ctx, root,
          {"branch", "--track", gitx::kEndOfOptions, branch, "refs/remotes/origin/" + branch}));
      return base::Status{};
    });
    if (adopted) {
      marks += fmt::format("update {} {}\n", gitx::OwnedRef(branch), commit);
    } else if (log) {
      log->Write(fmt::format("{} [run] local branch {} left as it was: {}\n", base::UtcTimeOfDay(),
                             branch, adopted.error().Message()));
    }
  }
  if (!marks.empty())
    TRY(gitx::RunWithInput(ctx, root, {"update-ref", "--stdin"}, std::move(marks)));
  // Success does not mean that every branch was adopted; those left alone show up only in the log.
  return {};
}

Launcher::Launcher(Setup setup) : setup_(std::move(setup)) {
  // Started in the body, when every member the loop uses has been constructed.
  adopter_ = std::thread([this] { AdoptLoop(); });
}

Launcher::~Launcher() { Finish(); }

void Launcher::Finish() {
  {
    // Setting the flag under the mutex keeps the adopter from missing the wakeup between testing
    // its condition and going to sleep.
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  cv_.notify_all();
  // After the first join the thread is no longer joinable, so the destructor may call Finish
  // again.
  if (adopter_.joinable()) adopter_.join();
}

// Brings passed nodes' branches home while later nodes run. A cancelled
// run leaves the rest: the journal records those nodes as passed, and a
// --resume restores a passed node's missing branch from origin.
// Each fetch costs a few processes on both sides, so branches are gathered
// for a moment before they are fetched together.
void Launcher::AdoptLoop() {
  constexpr std::chrono::seconds kAdoptTime{60};
  constexpr std::chrono::seconds kGather{2};
  constexpr size_t kBatch = 32;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return finishing_ || !to_adopt_.empty(); });
      // The wait ends early at 32 branches or on finishing, but the swap below takes the whole
      // queue, so a batch can be larger than 32.
      cv_.wait_for(lock, kGather, [&] { return finishing_ || to_adopt_.size() >= kBatch; });
      // Only this thread empties the queue, so it is empty here only when finishing. Branches
      // still queued at that point are adopted first, and the next pass returns.
      if (to_adopt_.empty()) return;
      batch.swap(to_adopt_);
    }
    const base::Context ctx = setup_.ctx.WithTimeout(kAdoptTime);
    // This runs without mu_, so Run can queue more during a slow fetch. A failed batch is logged
    // and not queued again.
    if (auto st = AdoptRemoteBranches(ctx, setup_.root, batch, setup_.log); !st && setup_.log)
      setup_.log->Write(fmt::format("{} [run] local branches not updated: {}\n",
                                    base::UtcTimeOfDay(), st.error().Message()));
  }
}

base::Result<model::Result> Launcher::Run(const base::Context& ctx, const model::Options& opts,
                                          // The node works in a clone of origin,
                                          // wherever it runs.
                                          const std::string& /*root*/, const dag::Node& node,
                                          const std::vector<std::string>& parentBranches,
                                          events::Sink& sink) {
  const std::string branch = model::NodeBranch(opts.BranchPrefix, node.ID);
  NodeJob job = setup_.shared;
  job.node = node;
  job.parentBranches = parentBranches;
  job.options = opts;
  {
    std::lock_guard lock(mu_);
    for (const std::string& p : parentBranches) {
      auto it = passed_.find(p);
      if (it == passed_.end()) {
        // Commits are matched to parentBranches by index, so the list is all or nothing. With
        // parents a and b and only b known, b's commit would land in a's place; an empty list
        // makes the node look up each parent on origin.
        job.parent_commits.clear();
        break;
      }
      job.parent_commits.push_back(it->second);
    }
  }
  if (setup_.origin) {
    if (auto tip = setup_.origin->find(branch); tip != setup_.origin->end())
      job.origin_tip = tip->second;
  }
  job.replaceable = setup_.replaceable && setup_.replaceable->count(branch);
  job.stdin_held = true;

  base::Result<model::Result> res = Launch(ctx, job, sink);
  if (res && res->Status == model::Status::kDone && !res->commit.empty()) {
    std::lock_guard lock(mu_);
    // Recorded before Run returns, so a child started afterwards finds its parent's commit without
    // waiting for the fetch.
    passed_[branch] = res->commit;
    to_adopt_.emplace_back(branch, res->commit);
    cv_.notify_all();
  }
  return res;
}

base::Result<model::Result> Launcher::Launch(const base::Context& ctx, const NodeJob& job,
                                             events::Sink& sink) const {
  const std::string branch = model::NodeBranch(job.options.BranchPrefix, job.node.ID);
  Relay relay(job.node, branch, sink);
  TailingOutput stderr_tail(setup_.log);
  base::ProcessSpec spec;
  spec.argv = LauncherArgv(setup_.words, setup_.node_command, job.node.ID);
  // Stdin stays open afterwards, so end of input cannot mark the end of the description; the
  // newline does.
  spec.stdin_data = EncodeNodeJob(job) + "\n";
  spec.on_stdout_line = [&relay](std::string_view line) { relay.Line(line); };
  spec.stderr_to = &stderr_tail;
  // Stopping closes the node's stdin first, which reaches it wherever it
  // runs; a launcher still there after the grace gets SIGTERM, then SIGKILL.
  spec.hold_stdin = true;
  spec.finish_grace = kStopGrace;
  spec.term_grace = kStopGrace;
  spec.max_line = kMaxEventLine;
  base::ProcessResult pr = base::RunProcess(ctx, spec);

  // A reported result outweighs the launcher's exit: pr.error is read only when there is none, and
  // exit status 0 without a result still fails.
  if (!relay.Result()) {
    // Checked first, so a stopped node is reported as cancelled and not as a broken launcher.
    if (auto cancelled = ctx.Err()) return base::Fail(std::move(*cancelled));
    std::string why = pr.error ? pr.error->Message() : "exit status 0";
    std::string tail = stderr_tail.Tail();
    return base::Fail(base::Error::Format("node launcher {} ended without a node result ({}){}",
                                          base::Quote(spec.argv.front()), why,
                                          tail.empty() ? "" : ": " + tail));
  }
  base::Result<model::Result> res = std::move(*relay.Result());
  if (!res) return base::Fail(base::Error("node launcher: " + res.error().Message()));
  return res;
}

}  // namespace launch
