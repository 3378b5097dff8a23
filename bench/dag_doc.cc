/*
 * Generates a random DAG as JSON text, with its edges as input for tsort, one node after another
 * in a single pass. One seeded generator supplies both the dependencies and the wording, so a
 * given seed and node count repeat the same document, and an added or reordered draw changes
 * whatever follows it.
 */
#include "dag_doc.h"

#include <random>
#include <set>

#include <fmt/format.h>

namespace bench {

namespace {

constexpr const char* kVerbs[] = {"Add", "Fix", "Refactor", "Document", "Test", "Speed up"};
constexpr const char* kThings[] = {"the billing module", "the login form", "the search index",
                                   "the export job", "the settings page", "the cache layer"};
constexpr const char* kDetails[] = {
    "Keep the public interface unchanged and cover the new behaviour with unit tests.",
    "Follow the existing code style; do not touch unrelated files.",
    "Make sure the error messages stay the same and the old tests still pass.",
    "Write the change in small functions and explain any trade-off in the commit."};

template <size_t N>
const char* Pick(const char* const (&words)[N], std::mt19937_64& rng) {
  return words[rng() % N];
}

std::string NodeJson(int i, const std::set<int>& deps, std::mt19937_64& rng) {
  const char* verb = Pick(kVerbs, rng);
  const char* thing = Pick(kThings, rng);
  std::string dep_list;
  for (int d : deps) dep_list += fmt::format("{}\"task-{}\"", dep_list.empty() ? "" : ",", d);
  std::string verify =
      i % 4 == 0 ? ",\"verify\":{\"command\":\"make test\",\"timeoutMs\":60000}" : "";
  return fmt::format(
      "{{\"id\":\"task-{0}\",\"title\":\"{1} {2} (part {0})\",\"prompt\":\"{1} {2}, step {0}. "
      "{3}\",\"dependsOn\":[{4}]{5}}}",
      i, verb, thing, Pick(kDetails, rng), dep_list, verify);
}

}  // namespace

DagFiles MakeDag(int nodes, unsigned seed) {
  std::mt19937_64 rng(seed);
  DagFiles out;
  out.document = "{\"nodes\":[\n";
  for (int i = 0; i < nodes; ++i) {
    // Zero to three dependencies, mostly on recent nodes, some far back.
    std::set<int> deps;
    int want = i == 0 ? 0 : static_cast<int>(rng() % 4);
    for (int k = 0; k < want; ++k) {
      // One draw in eight reaches back over the whole range, the others at most 99 nodes further
      // than the previous one. Node 0 wants no dependencies, so the modulo by i never sees zero.
      int back = rng() % 8 == 0 ? static_cast<int>(rng() % i) : static_cast<int>(rng() % 100);
      // The result is at most i - 1, which keeps the graph free of cycles. For i = 5 and back = 99
      // it is clamped to 0; repeated picks merge in the set, leaving fewer than want.
      deps.insert(std::max(0, i - 1 - back));
    }
    if (i > 0) out.document += ",\n";
    out.document += NodeJson(i, deps, rng);
    // tsort reads a pair of equal names as a node without any ordering, so isolated nodes still
    // reach it.
    if (deps.empty()) out.edges += fmt::format("task-{0} task-{0}\n", i);
    for (int d : deps) out.edges += fmt::format("task-{} task-{}\n", d, i);
  }
  out.document += "\n]}\n";
  return out;
}

}  // namespace bench
