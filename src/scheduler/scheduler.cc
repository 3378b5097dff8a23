#include "scheduler/scheduler.h"

#include <poll.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "events/catalog.h"
#include "scheduler/plan.h"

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
  // The next record, or nullopt once after Wake.
  std::optional<completion> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || woken_; });
    if (!slot_) {
      woken_ = false;
      return std::nullopt;
    }
    completion c = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return c;
  }
  // Makes the receiver look up without a record.
  void Wake() {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<completion> slot_;
  uint64_t placed_ = 0;  // records handed over so far
  uint64_t taken_ = 0;   // records taken so far, in the same order
  bool woken_ = false;
};

// Carries out a Plan: starts one thread per node it hands out, feeds back
// what each returned, and reports what the plan recorded. Everything but the
// sink and the queue is touched only by the thread that called Schedule.
class Run {
 public:
  Run(const base::Context& ctx, const model::Options& opts, const std::string& root,
      const dag::DAG& d, const RunNodeFunc& runNode, events::Sink& sink,
      std::vector<double> weights, const model::Spending* spending)
      : ctx_(ctx),
        opts_(opts),
        root_(root),
        dag_(d),
        run_node_(runNode),
        sink_(sink),
        spending_(spending),
        plan_(d, opts.BranchPrefix, opts.MaxParallel, std::move(weights)) {}

  std::vector<model::Result> Execute(Reused reused);

 private:
  void EmitRunStarted();
  void EmitResults(const std::vector<size_t>& recorded);
  void EmitRunFinished();
  void StartNode(Start s);
  void CancelIfAsked();
  void HaltIfSpent();
  std::thread WakeOnCancel(const base::Context& stop);

  const base::Context& ctx_;
  const model::Options& opts_;
  const std::string& root_;
  const dag::DAG& dag_;
  const RunNodeFunc& run_node_;
  events::Sink& sink_;
  const model::Spending* spending_;
  std::optional<std::string> halted_by_;
  Plan plan_;
  Rendezvous done_;
  std::unordered_map<size_t, std::thread> tasks_;
};

void Run::EmitRunStarted() {
  base::json::Array meta;
  meta.reserve(dag_.Nodes.size());
  for (const auto& n : dag_.Nodes)
    meta.emplace_back(events::DagMeta(n.ID, n.Title, n.DependsOn, n.Verify.has_value(), n.Retries));
  events::Event started = events::RunStarted(
      std::move(meta), events::RunOpts(root_, opts_.Base, opts_.MaxParallel, opts_.PR,
                                       opts_.InPlace, model::Sandboxed(opts_.sandbox)));
  sink_.Emit(started);
}

void Run::EmitResults(const std::vector<size_t>& recorded) {
  for (size_t i : recorded) EmitNodeEnd(sink_, dag_.Nodes[i].ID, plan_.ResultOf(i));
}

void Run::EmitRunFinished() {
  base::json::Array summaries;
  summaries.reserve(plan_.Order().size());
  std::optional<model::Usage> total;
  for (size_t i : plan_.Order()) {
    const model::Result& r = plan_.ResultOf(i);
    summaries.emplace_back(events::ResultEntry(r.Node.ID, std::string(model::StatusText(r.Status)),
                                               r.Branch, r.PR, r.Error, r.Changed, r.usage));
    // A node reused from an earlier run spent nothing in this one.
    if (!r.reused) model::AddUsage(total, r.usage);
  }
  events::Event finished = events::RunFinished(std::move(summaries), total);
  if (spending_) {
    const model::BudgetLimits& limits = spending_->Limits();
    // A node whose next attempt the budget kept from starting says so too.
    for (size_t i : plan_.Order())
      if (!halted_by_ && plan_.ResultOf(i).Error.starts_with(model::kBudgetReached))
        halted_by_ = spending_->Reached();
    finished["budget"] =
        events::BudgetEntry(limits.usd, limits.tokens, spending_->Spent(), halted_by_);
  }
  sink_.Emit(finished);
}

void Run::StartNode(Start s) {
  tasks_.emplace(s.index, std::thread([this, i = s.index, parents = std::move(s.parentBranches)] {
    // The task works on its own copies; only the sink and the queue are shared.
    base::Context ctx = ctx_;
    model::Options opts = opts_;
    std::string root = root_;
    dag::Node node = dag_.Nodes[i];
    base::Result<model::Result> res = run_node_(ctx, opts, root, node, parents, sink_);
    done_.Send(completion{i, std::move(res)});
  }));
}

// Checked between completions and when woken by a cancellation: running
// nodes end on their own once the context is cancelled, since their work is
// bound to it.
void Run::CancelIfAsked() {
  if (!plan_.Cancelled() && ctx_.Done()) EmitResults(plan_.Cancel(kRunCancelled));
}

// Nodes may take long to end after a cancellation (a launcher's grace
// periods): the loop is woken at once, so the nodes that never started are
// reported skipped without waiting for them. `stop`, a child of the run's
// context, ends the watcher.
// Checked before nodes are handed out: turns report what they spent as they
// end, so the budget may have run out while nodes were running.
void Run::HaltIfSpent() {
  if (!spending_ || plan_.Halted()) return;
  std::optional<std::string> reason = spending_->Reached();
  if (!reason) return;
  std::vector<size_t> skipped = plan_.Halt(*reason);
  // Reached with nothing left to start, it stopped nothing.
  if (!skipped.empty()) halted_by_ = std::move(*reason);
  EmitResults(skipped);
}

std::thread Run::WakeOnCancel(const base::Context& stop) {
  return std::thread([this, stop] {
    while (!stop.Done()) {
      pollfd p{stop.WakeFd(), POLLIN, 0};
      ::poll(&p, 1, stop.PollTimeoutMs());
    }
    if (ctx_.Done()) done_.Wake();
  });
}

std::vector<model::Result> Run::Execute(Reused reused) {
  EmitRunStarted();
  for (auto& [i, r] : reused) EmitResults(plan_.Reuse(i, std::move(r)));
  const base::Context stop = ctx_.WithCancel();
  std::optional<std::thread> watcher;
  if (stop.WakeFd() >= 0) watcher = WakeOnCancel(stop);
  for (;;) {
    CancelIfAsked();
    HaltIfSpent();
    for (Start& s : plan_.Next()) StartNode(std::move(s));
    if (plan_.Over()) break;
    std::optional<completion> received = done_.Receive();
    if (!received) continue;
    completion& c = *received;
    if (auto t = tasks_.find(c.index); t != tasks_.end()) {
      t->second.join();
      tasks_.erase(t);
    }
    CancelIfAsked();
    EmitResults(plan_.Finish(c.index, std::move(c.res)));
  }
  stop.Cancel();
  if (watcher) watcher->join();
  EmitRunFinished();
  return plan_.TakeResults();
}

}  // namespace

void EmitNodeEnd(events::Sink& sink, const std::string& id, const model::Result& r,
                 bool commit) {
  const std::string status(model::StatusText(r.Status));
  events::Event state = events::NodeStateTerminal(id, status, r.Error);
  sink.Emit(state);
  events::Event result =
      events::NodeResult(id, status, r.Branch, r.PR, r.Error, r.Changed, r.usage);
  if (r.reused) result["reused"] = true;
  if (!r.root.empty()) result["root"] = r.root;
  if (commit && !r.commit.empty()) result["commit"] = r.commit;
  sink.Emit(result);
}

std::vector<model::Result> Schedule(const base::Context& ctx, const model::Options& opts,
                                    const std::string& root, const dag::DAG& d,
                                    const RunNodeFunc& runNode, events::Sink* sink,
                                    Reused reused, std::vector<double> weights,
                                    const model::Spending* spending) {
  Run run(ctx, opts, root, d, runNode, sink ? *sink : events::Nop(), std::move(weights), spending);
  return run.Execute(std::move(reused));
}

}  // namespace scheduler
