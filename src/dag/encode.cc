/*
 * Turns normalised nodes and worktree settings into JSON values whose keys and types the document
 * reader accepts. EncodeDocument puts EncodeNode's results in one list, adds the worktree settings
 * when they differ from the defaults, and renders the whole as indented text.
 */
#include "dag/encode.h"

namespace dag {

base::json::Value EncodeNode(const Node& n) {
  base::json::Array deps(n.DependsOn.begin(), n.DependsOn.end());
  base::json::Record r{{
      {"id", n.ID},
      {"title", n.Title},
      {"prompt", n.Prompt},
      {"dependsOn", std::move(deps)},
      {"retries", n.Retries},
  }};
  // A gate is written with both texts even if one is empty: the reader takes a blank command or
  // reviewer as unset, so the gate reads back equal.
  if (n.Verify) {
    r.fields.emplace_back("verify", base::json::Record{{
                                        {"command", n.Verify->Command},
                                        {"reviewer", n.Verify->Reviewer},
                                        {"timeoutMs", n.Verify->TimeoutMs},
                                    }});
  }
  // Tests whether a value is present, not the value: an explicit false is written, and only an
  // unset PR is left out.
  if (n.PR) r.fields.emplace_back("pr", *n.PR);
  if (!n.Agent.empty()) r.fields.emplace_back("agent", n.Agent);
  if (!n.Model.empty()) r.fields.emplace_back("model", n.Model);
  if (n.max_cost_usd) r.fields.emplace_back("maxCostUsd", *n.max_cost_usd);
  return r;
}

base::json::Value EncodeWorktreePrep(const WorktreePrep& p) {
  auto list = [](const std::vector<std::string>& v) { return base::json::Array(v.begin(), v.end()); };
  return base::json::Record{{
      {"link", list(p.link)},
      {"copy", list(p.copy)},
      {"setup", p.setup},
      {"setupTimeoutMs", p.setup_timeout_ms},
      {"setupKey", list(p.setup_key)},
  }};
}

std::string EncodeDocument(const DAG& d) {
  base::json::Array nodes;
  for (const Node& n : d.Nodes) nodes.push_back(EncodeNode(n));
  base::json::Record doc{{{"nodes", std::move(nodes)}}};
  if (d.worktree != WorktreePrep{})
    doc.fields.emplace_back("worktree", EncodeWorktreePrep(d.worktree));
  return base::json::EncodeIndented(std::move(doc)) + "\n";
}

}  // namespace dag
