#include "scheduler/scheduler.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <string_view>

#include "base/strings.h"
#include "events/catalog.h"

namespace scheduler {

namespace {

struct completion {
  size_t index;  // the node's position in the document
  base::Result<model::Result> res;
};

// An unbuffered queue: Send returns only once the receiver has taken the
// record, so a node task ends strictly after the scheduler has seen it.
class Rendezvous {
 public:
  void Send(completion c) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_; });
    uint64_t ticket = ++placed_;
    slot_.emplace(std::move(c));
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= ticket; });
  }
  completion Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value(); });
    completion c = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<completion> slot_;
  uint64_t placed_ = 0;  // records handed over so far
  uint64_t taken_ = 0;   // records taken so far, in the same order
};

// All scheduling state lives here and is touched only by the thread that
// called Schedule. Nodes are addressed by their position in the document;
// ids are looked up once.
class Run {
 public:
  Run(const model::Options& opts, const std::string& root, const dag::DAG& d,
      const model::RunNodeFunc& runNode, events::Sink& sink)
      : opts_(opts), root_(root), dag_(d), runNode_(runNode), sink_(sink) {}

  std::vector<model::Result> Execute();

 private:
  const std::string& idOf(size_t i) const { return dag_.Nodes[i].ID; }
  std::string branchOf(size_t i) const { return opts_.BranchPrefix + idOf(i); }
  std::vector<std::string> parentBranchesFor(size_t i) const;
  void record(size_t i, model::Result r);
  void emitResult(size_t i, const model::Result& r);
  void markSkipped(size_t i, std::string reason);
  void pump();
  void startNode(size_t i);
  void emitRunStarted();
  void finish(size_t i, model::Result r);
  void index();

  const model::Options& opts_;
  const std::string& root_;
  const dag::DAG& dag_;
  const model::RunNodeFunc& runNode_;
  events::Sink& sink_;

  std::unordered_map<std::string_view, size_t> byID_;
  std::vector<size_t> remaining_;
  std::vector<std::vector<size_t>> dependents_;  // in document order, repeats kept
  std::vector<std::optional<model::Result>> results_;
  std::vector<size_t> order_;
  std::vector<bool> skipped_;
  std::deque<size_t> ready_;
  int64_t active_ = 0;
  Rendezvous done_;
  std::unordered_map<size_t, std::thread> tasks_;
};

void Run::index() {
  const size_t n = dag_.Nodes.size();
  byID_.reserve(n);
  for (size_t i = 0; i < n; ++i) byID_.emplace(idOf(i), i);
  remaining_.resize(n);
  dependents_.resize(n);
  results_.resize(n);
  skipped_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    remaining_[i] = dag_.Nodes[i].DependsOn.size();
    for (const auto& dep : dag_.Nodes[i].DependsOn) dependents_[byID_.at(dep)].push_back(i);
  }
}

std::vector<std::string> Run::parentBranchesFor(size_t i) const {
  std::vector<std::string> out;
  for (const auto& dep : dag_.Nodes[i].DependsOn) {
    const auto& r = results_[byID_.at(dep)];
    if (r && r->Status == model::kDone) out.push_back(opts_.BranchPrefix + dep);
  }
  return out;
}

void Run::record(size_t i, model::Result r) {
  results_[i] = std::move(r);
  order_.push_back(i);
}

void Run::emitResult(size_t i, const model::Result& r) {
  events::Event state = events::NodeStateTerminal(idOf(i), r.Status, r.Error);
  sink_.Emit(state);
  events::Event result = events::NodeResult(idOf(i), r.Status, r.Branch, r.PR, r.Error, r.Changed);
  sink_.Emit(result);
}

// Depth-first, each node before the nodes below it, without recursion: the
// skip can run down a chain as long as the DAG.
void Run::markSkipped(size_t first, std::string reason) {
  std::vector<std::pair<size_t, std::string>> stack;
  stack.emplace_back(first, std::move(reason));
  while (!stack.empty()) {
    auto [i, why] = std::move(stack.back());
    stack.pop_back();
    if (results_[i]) continue;
    skipped_[i] = true;
    model::Result r;
    r.Node = dag_.Nodes[i];
    r.Branch = branchOf(i);
    r.Status = model::kSkipped;
    r.Error = std::move(why);
    emitResult(i, r);
    record(i, std::move(r));
    const auto& below = dependents_[i];
    if (below.empty()) continue;
    std::string because = fmt::format("upstream {} did not pass", base::Quote(idOf(i)));
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.emplace_back(*it, because);
  }
}

void Run::startNode(size_t i) {
  std::vector<std::string> parents = parentBranchesFor(i);
  ++active_;
  tasks_.emplace(i, std::thread([this, i, parents = std::move(parents)]() mutable {
    // The task works on its own copies; only the sink and the queue are shared.
    model::Options opts = opts_;
    std::string root = root_;
    dag::Node node = dag_.Nodes[i];
    base::Result<model::Result> res = runNode_(opts, root, node, parents, sink_);
    done_.Send(completion{i, std::move(res)});
  }));
}

void Run::pump() {
  while (!ready_.empty() && (opts_.MaxParallel <= 0 || active_ < opts_.MaxParallel)) {
    size_t i = ready_.front();
    ready_.pop_front();
    if (skipped_[i] || results_[i]) continue;
    startNode(i);
  }
}

void Run::emitRunStarted() {
  base::json::Array meta;
  meta.reserve(dag_.Nodes.size());
  for (const auto& n : dag_.Nodes)
    meta.emplace_back(events::DagMeta(n.ID, n.Title, n.DependsOn, n.Verify.has_value(), n.Retries));
  events::Event started = events::RunStarted(
      std::move(meta), events::RunOpts(root_, opts_.Base, opts_.MaxParallel, opts_.PR, opts_.InPlace));
  sink_.Emit(started);
}

void Run::finish(size_t i, model::Result r) {
  emitResult(i, r);
  const bool passed = r.Status == model::kDone || r.Status == model::kEmpty;
  std::string reason = passed ? "" : fmt::format("upstream {} {}", base::Quote(idOf(i)), r.Status);
  record(i, std::move(r));
  for (size_t dep : dependents_[i]) {
    if (!passed) markSkipped(dep, reason);
    else if (--remaining_[dep] == 0 && !skipped_[dep]) ready_.push_back(dep);
  }
}

std::vector<model::Result> Run::Execute() {
  index();
  emitRunStarted();
  for (size_t i = 0; i < dag_.Nodes.size(); ++i)
    if (dag_.Nodes[i].DependsOn.empty()) ready_.push_back(i);
  pump();

  while (active_ > 0) {
    completion c = done_.Receive();
    --active_;
    if (auto t = tasks_.find(c.index); t != tasks_.end()) {
      t->second.join();
      tasks_.erase(t);
    }
    model::Result r;
    if (c.res) {
      r = std::move(*c.res);
    } else {
      r.Node = dag_.Nodes[c.index];
      r.Branch = branchOf(c.index);
      r.Status = model::kFailed;
      r.Error = c.res.error().message();
    }
    finish(c.index, std::move(r));
    pump();
  }

  std::vector<model::Result> out;
  base::json::Array summaries;
  out.reserve(order_.size());
  summaries.reserve(order_.size());
  for (size_t i : order_) {
    model::Result& r = *results_[i];
    summaries.emplace_back(events::ResultEntry(r.Node.ID, r.Status, r.Branch, r.PR, r.Error, r.Changed));
    out.push_back(std::move(r));
  }
  events::Event finished = events::RunFinished(std::move(summaries));
  sink_.Emit(finished);
  return out;
}

}  // namespace

std::vector<model::Result> Schedule(const model::Options& opts, const std::string& root,
                                    const dag::DAG& d, const model::RunNodeFunc& runNode,
                                    events::Sink* sink) {
  Run run(opts, root, d, runNode, sink ? *sink : events::Nop());
  return run.Execute();
}

}  // namespace scheduler
