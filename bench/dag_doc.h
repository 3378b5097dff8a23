// A generated DAG document: a random graph of nodes with a few dependencies
// each on earlier nodes, realistic titles and prompts, a verification
// command on some; and the same edges as "dependency node" lines.
#pragma once

#include <string>

namespace bench {

struct DagFiles {
  std::string document;  // the JSON document
  std::string edges;     // one "dep node" pair a line; "node node" when it has none
};

DagFiles MakeDag(int nodes, unsigned seed = 1);

}  // namespace bench
