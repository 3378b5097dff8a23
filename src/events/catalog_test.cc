/*
 * Pins the exact JSON text of the events and their nested objects, so a renamed key, a changed
 * default or a key that should have been left out shows up as a failed comparison. One table runs
 * the builders and compares their encoded results with literal strings; a second test looks at the
 * rounding of costs. BudgetEntry and NodeActivity are not exercised here.
 */
#include "events/catalog.h"

#include <gtest/gtest.h>

namespace events {
namespace {

using fsx::Changed;

// Takes a plain JSON object, which lets events and bare parts such as RunOpts go through the same
// table.
std::string Line(const base::json::Object& m) { return base::json::Encode(m); }

// Whole strings are compared rather than single keys, so an unexpected extra key fails too. A new
// optional key needs a case with it and one without.
TEST(Catalog, EncodesEveryEventExactly) {
  // The three lists are added, modified and deleted, in that order. The "<" and ">" in a file name
  // are there to show that escaping reaches nested values.
  Changed changed{{"new.txt"}, {"a.txt", "b<c>.txt"}, {}};
  struct Case {
    std::string name;
    base::json::Object evt;
    std::string want;
  };
  std::vector<Case> cases = {
      {"run-started",
       RunStarted({DagMeta("a", "A", {}, false, 0), DagMeta("b", "b", {"a", "a"}, true, 2)},
                  RunOpts("/r", "origin/main", 0, true, false)),
       R"({"dag":[{"dependsOn":[],"id":"a","retries":0,"title":"A","verify":false},)"
       R"({"dependsOn":["a","a"],"id":"b","retries":2,"title":"b","verify":true}],)"
       R"("opts":{"base":"origin/main","inPlace":false,"maxParallel":null,"pr":true,"repo":"/r"},)"
       R"("type":"run-started"})"},
      {"limited", RunOpts("/r", "main", 3, false, true),
       R"({"base":"main","inPlace":true,"maxParallel":3,"pr":false,"repo":"/r"})"},
      {"negative limit", RunOpts("/r", "main", -1, false, false),
       R"({"base":"main","inPlace":false,"maxParallel":null,"pr":false,"repo":"/r"})"},
      {"running", NodeState("a", "running"), R"({"nodeId":"a","state":"running","type":"node-state"})"},
      {"implementing", NodeStateImplementing("a", 0, 2),
       R"({"attempt":0,"nodeId":"a","retries":2,"state":"implementing","type":"node-state"})"},
      {"verifying", NodeStateVerifying("a", 1),
       R"({"attempt":1,"nodeId":"a","state":"verifying","type":"node-state"})"},
      {"waiting",
       NodeStateWaiting("a", std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)),
                        "claude"),
       R"({"backend":"claude","nodeId":"a","state":"waiting","type":"node-state",)"
       R"("until":"2026-01-01T00:00:00.000Z"})"},
      {"attempt passed", AttemptResult("a", 0, true, ""),
       R"({"attempt":0,"nodeId":"a","passed":true,"type":"attempt-result"})"},
      {"attempt failed", AttemptResult("a", 1, false, "command `make` failed (exit 2): boom"),
       R"({"attempt":1,"feedback":"command `make` failed (exit 2): boom","nodeId":"a","passed":false,"type":"attempt-result"})"},
      {"terminal with detail", NodeStateTerminal("a", "failed", "exit status 1"),
       R"({"detail":"exit status 1","nodeId":"a","state":"failed","type":"node-state"})"},
      {"terminal without detail", NodeStateTerminal("a", "done", ""),
       R"({"nodeId":"a","state":"done","type":"node-state"})"},
      {"output", NodeOutput("a", "assistant", "hi <b>"),
       R"({"chunk":"hi \u003cb\u003e","nodeId":"a","stream":"assistant","type":"node-output"})"},
      {"result with everything",
       NodeResult("a", "verify-failed", "p/a", "https://x/pr/1", "gate failed", changed),
       R"({"branch":"p/a","changed":{"added":["new.txt"],"modified":["a.txt","b\u003cc\u003e.txt"],)"
       R"("deleted":[]},"error":"gate failed","nodeId":"a","pr":"https://x/pr/1",)"
       R"("status":"verify-failed","type":"node-result"})"},
      {"result in place, nothing changed", NodeResult("a", "empty", "", std::nullopt, "", Changed{}),
       R"({"branch":"","changed":{"added":[],"modified":[],"deleted":[]},"nodeId":"a",)"
       R"("status":"empty","type":"node-result"})"},
      {"result plain", NodeResult("a", "done", "p/a", std::nullopt, "", std::nullopt),
       R"({"branch":"p/a","nodeId":"a","status":"done","type":"node-result"})"},
      {"empty pr is still a pr", NodeResult("a", "done", "p/a", "", "", std::nullopt),
       R"({"branch":"p/a","nodeId":"a","pr":"","status":"done","type":"node-result"})"},
      {"run-finished",
       RunFinished({ResultEntry("a", "done", "p/a", "u", "", std::nullopt),
                    ResultEntry("b", "skipped", "p/b", std::nullopt, "upstream", std::nullopt),
                    ResultEntry("c", "done", "", std::nullopt, "", Changed{{}, {"f"}, {}})}),
       R"({"results":[{"branch":"p/a","id":"a","pr":"u","status":"done"},)"
       R"({"branch":"p/b","error":"upstream","id":"b","status":"skipped"},)"
       R"({"branch":"","changed":{"added":[],"modified":["f"],"deleted":[]},"id":"c","status":"done"}],)"
       R"("type":"run-finished"})"},
      {"result with usage",
       NodeResult("a", "done", "p/a", std::nullopt, "", std::nullopt,
                  model::Usage{1110, 5, 1000, 0.0125}),
       R"({"branch":"p/a","nodeId":"a","status":"done","type":"node-result",)"
       R"("usage":{"cachedTokens":1000,"costUsd":0.0125,"inputTokens":1110,"outputTokens":5}})"},
      {"result with some figures",
       NodeResult("a", "failed", "p/a", std::nullopt, "x", std::nullopt,
                  model::Usage{7, std::nullopt, std::nullopt, std::nullopt}),
       R"({"branch":"p/a","error":"x","nodeId":"a","status":"failed","type":"node-result",)"
       R"("usage":{"inputTokens":7}})"},
      {"run-finished with usage",
       RunFinished({ResultEntry("a", "done", "p/a", std::nullopt, "", std::nullopt,
                                model::Usage{10, 2, std::nullopt, 0.1}),
                    ResultEntry("b", "done", "p/b", std::nullopt, "", std::nullopt)},
                   model::Usage{10, 2, std::nullopt, 0.1}),
       R"({"results":[{"branch":"p/a","id":"a","status":"done",)"
       R"("usage":{"costUsd":0.1,"inputTokens":10,"outputTokens":2}},)"
       R"({"branch":"p/b","id":"b","status":"done"}],"type":"run-finished",)"
       R"("usage":{"costUsd":0.1,"inputTokens":10,"outputTokens":2}})"},
      {"run-error", RunError("no DAG"), R"({"message":"no DAG","type":"run-error"})"},
  };
  // EXPECT_EQ does not stop the loop, so one run shows each case that differs, and the streamed
  // name tells which it was.
  for (const Case& c : cases) EXPECT_EQ(Line(c.evt), c.want) << c.name;
}

// In binary floating point 0.1 + 0.2 is 0.30000000000000004. Times 1e6 and rounded that is 300000,
// and divided back it is the double nearest to 0.3, which prints as 0.3. The token counts are
// whole numbers and pass through unchanged.
TEST(EncodeUsage, WritesASumOfPricesWithoutItsBinaryNoise) {
  EXPECT_EQ(base::json::Encode(EncodeUsage(model::Usage{101, 12, 40, 0.1 + 0.2})),
            R"({"cachedTokens":40,"costUsd":0.3,"inputTokens":101,"outputTokens":12})");
  // With no figure present there is still an object, not null, so readers can look up keys without
  // a special case.
  EXPECT_EQ(base::json::Encode(EncodeUsage(model::Usage{})), "{}");
}

}  // namespace
}  // namespace events
