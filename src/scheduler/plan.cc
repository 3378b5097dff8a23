#include "scheduler/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include <string_view>
#include <utility>

#include "base/strings.h"

namespace scheduler {

model::Result EndedNode(const dag::Node& node, std::string branch,
                        base::Result<model::Result> outcome, const std::string* cancel_reason) {
  model::Result r;
  if (outcome) {
    r = std::move(*outcome);
  } else {
    r.Node = node;
    r.Branch = std::move(branch);
    r.Status = model::Status::kFailed;
    r.Error = outcome.error().Message();
  }
  if (cancel_reason && !model::Passed(r.Status)) {
    r.Status = model::Status::kFailed;
    r.Error = *cancel_reason;
  }
  return r;
}

Plan::Plan(const dag::DAG& d, std::string branch_prefix, int64_t max_parallel,
           std::vector<double> weights)
    : dag_(d), graph_(d), branch_prefix_(std::move(branch_prefix)), max_parallel_(max_parallel) {
  const size_t n = d.Nodes.size();
  remaining_.resize(n);
  results_.resize(n);
  started_.resize(n);
  for (size_t i = 0; i < n; ++i) remaining_[i] = graph_.Parents(i).size();
  ComputeChains(std::move(weights));
  for (size_t i = 0; i < n; ++i)
    if (remaining_[i] == 0) PushReady(i);
}

// Children before parents, found by peeling off the nodes whose dependents
// are all placed (a loop, not a walk down each chain: a chain can be as long
// as the DAG). Repeated dependency entries count on both sides alike.
void Plan::ComputeChains(std::vector<double> weights) {
  const size_t n = dag_.Nodes.size();
  chain_.assign(n, 0);
  const bool weighted = weights.size() == n;
  std::vector<size_t> unplaced(n);
  std::vector<size_t> leaves;
  for (size_t i = 0; i < n; ++i) {
    unplaced[i] = graph_.Children(i).size();
    if (unplaced[i] == 0) leaves.push_back(i);
  }
  while (!leaves.empty()) {
    size_t i = leaves.back();
    leaves.pop_back();
    double below = 0;
    for (size_t d : graph_.Children(i)) below = std::max(below, chain_[d]);
    chain_[i] = (weighted ? std::max(0.0, weights[i]) : 1.0) + below;
    for (size_t p : graph_.Parents(i))
      if (--unplaced[p] == 0) leaves.push_back(p);
  }
}

bool Plan::StartsAfter(size_t a, size_t b) const {
  if (chain_[a] != chain_[b]) return chain_[a] < chain_[b];
  return a > b;
}

void Plan::PushReady(size_t i) {
  ready_.push_back(i);
  std::push_heap(ready_.begin(), ready_.end(),
                 [this](size_t a, size_t b) { return StartsAfter(a, b); });
}

model::Result Plan::Unrun(size_t i, model::Status status, std::string error) const {
  model::Result r;
  r.Node = dag_.Nodes[i];
  r.Branch = branchOf(i);
  r.Status = status;
  r.Error = std::move(error);
  return r;
}

// The branch name is formed anew from the prefix, not taken from the
// parent's result; parents that ended "empty" hand on nothing.
std::vector<std::string> Plan::parentBranchesFor(size_t i) const {
  std::vector<std::string> out;
  for (size_t p : graph_.Parents(i))
    if (results_[p]->Status == model::Status::kDone) out.push_back(branchOf(p));
  return out;
}

void Plan::record(size_t i, model::Result r, std::vector<size_t>& out) {
  results_[i] = std::move(r);
  order_.push_back(i);
  out.push_back(i);
}

// A node its runner skipped (the budget was spent before its first turn)
// hands its reason down: the nodes below are kept from starting by the same.
void Plan::Settle(size_t i, model::Result r, std::vector<size_t>& out) {
  const bool ok = model::Passed(r.Status);
  std::string reason =
      ok                                      ? ""
      : r.Status == model::Status::kSkipped ? r.Error
                                              : fmt::format("upstream {} {}", base::Quote(IdOf(i)),
                                                            model::StatusText(r.Status));
  record(i, std::move(r), out);
  for (size_t below : graph_.Children(i)) {
    if (!ok)
      markSkipped(below, reason, i, out);
    else if (--remaining_[below] == 0 && !results_[below])
      PushReady(below);
  }
}

// Depth-first, each node before the nodes below it, without recursion: the
// skip can run down a chain as long as the DAG. A node reached twice keeps
// its first reason.
void Plan::markSkipped(size_t first, std::string reason, size_t root, std::vector<size_t>& out) {
  std::vector<std::pair<size_t, std::string>> stack;
  stack.emplace_back(first, std::move(reason));
  while (!stack.empty()) {
    auto [i, why] = std::move(stack.back());
    stack.pop_back();
    if (results_[i]) continue;
    model::Result skipped = Unrun(i, model::Status::kSkipped, std::move(why));
    skipped.root = IdOf(root);
    record(i, std::move(skipped), out);
    const auto& below = graph_.Children(i);
    if (below.empty()) continue;
    std::string because = fmt::format("upstream {} did not pass", base::Quote(IdOf(i)));
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.emplace_back(*it, because);
  }
}

std::vector<size_t> Plan::Reuse(size_t i, model::Result r) {
  std::vector<size_t> out;
  if (Startable(i)) Settle(i, std::move(r), out);
  return out;
}

std::vector<Start> Plan::Next() {
  std::vector<Start> out;
  while (!ready_.empty() && (max_parallel_ <= 0 || running_ < max_parallel_)) {
    std::pop_heap(ready_.begin(), ready_.end(),
                  [this](size_t a, size_t b) { return StartsAfter(a, b); });
    size_t i = ready_.back();
    ready_.pop_back();
    if (!Startable(i)) continue;
    started_[i] = true;
    ++running_;
    out.push_back(Start{i, parentBranchesFor(i)});
  }
  return out;
}

std::vector<size_t> Plan::Finish(size_t i, base::Result<model::Result> outcome) {
  --running_;
  model::Result r = EndedNode(dag_.Nodes[i], branchOf(i), std::move(outcome),
                              cancel_reason_ ? &*cancel_reason_ : nullptr);
  std::vector<size_t> out;
  Settle(i, std::move(r), out);
  return out;
}

std::vector<size_t> Plan::Halt(std::string reason) {
  std::vector<size_t> out;
  if (halted_ || cancel_reason_) return out;
  halted_ = true;
  ready_.clear();
  for (size_t i = 0; i < dag_.Nodes.size(); ++i)
    if (Startable(i)) record(i, Unrun(i, model::Status::kSkipped, reason), out);
  return out;
}

std::vector<size_t> Plan::Cancel(std::string reason) {
  std::vector<size_t> out;
  if (cancel_reason_) return out;
  ready_.clear();
  for (size_t i = 0; i < dag_.Nodes.size(); ++i)
    if (Startable(i)) record(i, Unrun(i, model::Status::kSkipped, reason), out);
  cancel_reason_ = std::move(reason);
  return out;
}

bool Plan::Over() const {
  if (running_ > 0) return false;
  for (size_t i : ready_)
    if (Startable(i)) return false;
  return true;
}

std::vector<model::Result> Plan::TakeResults() {
  std::vector<model::Result> out;
  out.reserve(order_.size());
  for (size_t i : order_) out.push_back(std::move(*results_[i]));
  return out;
}

}  // namespace scheduler
