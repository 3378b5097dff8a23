// The DAG document reader: any bytes give a graph or an error, and a graph
// that passes has the properties validation promises.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "dag/dag.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view doc(reinterpret_cast<const char*>(data), size);

  base::Result<dag::DAG> parsed = dag::Parse(doc);
  base::Result<dag::DAG> d = dag::ParseAndValidate(doc);
  if (!parsed) {
    FUZZ_CHECK(!d, "ParseAndValidate passed what Parse refused");
    FUZZ_CHECK(d.error().Message() == parsed.error().Message(), d.error().Message(),
               parsed.error().Message());
    FUZZ_CHECK(d.error().Message().starts_with("invalid DAG JSON: "), d.error().Message());
    return 0;
  }
  base::Status valid = dag::Validate(*parsed);
  FUZZ_CHECK(bool(valid) == bool(d), "Validate and ParseAndValidate disagree");
  if (!d) {
    FUZZ_CHECK(d.error().Message() == valid.error().Message(), d.error().Message());
    return 0;
  }

  std::set<std::string_view> ids;
  for (const dag::Node& n : d->Nodes) {
    FUZZ_CHECK(dag::ValidID(n.ID), n.ID);
    FUZZ_CHECK(ids.insert(n.ID).second, "duplicate id passed", n.ID);
    FUZZ_CHECK(n.Retries >= 0, n.ID);
    if (n.Verify) {
      FUZZ_CHECK(!n.Verify->Command.empty() || !n.Verify->Reviewer.empty(), n.ID);
      FUZZ_CHECK(n.Verify->TimeoutMs > 0, n.ID);
    }
  }
  // Every dependency is a node that comes first in some order: peel off the
  // nodes whose dependencies are all gone until none is left.
  std::set<std::string_view> done;
  for (bool progress = true; progress && done.size() < d->Nodes.size();) {
    progress = false;
    for (const dag::Node& n : d->Nodes) {
      if (done.contains(n.ID)) continue;
      bool ready = true;
      for (const std::string& dep : n.DependsOn) {
        FUZZ_CHECK(dep != n.ID, "self dependency passed", n.ID);
        FUZZ_CHECK(ids.contains(dep), "unknown dependency passed", dep);
        ready = ready && done.contains(dep);
      }
      if (ready) progress = done.insert(n.ID).second;
    }
  }
  FUZZ_CHECK(done.size() == d->Nodes.size(), "a cycle passed validation");
  return 0;
}
