/*
 * Feeds JSON text to Parse and compares the outcome with exact expected values: a whole Node, an
 * id, the list of warnings or the full error text. Most tests are tables walked by one loop, and
 * where a document should give a single node the loop goes through Decoded, which turns a failed
 * parse into a recorded test failure and an empty Node. The last test takes Parse as its reference
 * and requires FromNodeList to give the same nodes or error for a list that is already decoded.
 */
#include <fmt/ranges.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "dag/dag.h"

namespace dag {
namespace {

// Both checks are non-fatal, so one bad document fails its own case and the rest of a table still
// runs. The error text is streamed only when the expectation fails, which is why d.error() is not
// reached on a successful parse. The empty Node returned after a failure then normally mismatches
// the expected one as well.
Node Decoded(std::string_view doc) {
  auto d = Parse(doc);
  EXPECT_TRUE(d) << doc << ": " << d.error().Message();
  if (!d || d->Nodes.size() != 1) {
    ADD_FAILURE() << doc << ": expected one node";
    return {};
  }
  return d->Nodes[0];
}

TEST(Parse, NormalisesEachMember) {
  struct Case {
    std::string doc;
    Node want;
  };
  // Starts from a default Node, so a case names only the fields it expects to be set. The fields
  // it leaves out are still compared, and must hold their defaults.
  auto node = [](auto&& fill) {
    Node n;
    fill(n);
    return n;
  };
  // The first three cases settle the title: when it is absent or null it is copied from the id,
  // while a written "" stays empty. The other members given as null there behave as if they were
  // absent.
  std::vector<Case> cases = {
      {R"({"nodes":[{"id":"a"}]})", node([](Node& n) { n.ID = n.Title = "a"; })},
      {R"({"nodes":[{"id":"a","title":""}]})", node([](Node& n) { n.ID = "a"; })},
      {R"({"nodes":[{"id":"a","title":null,"prompt":null,"pr":null,"verify":null}]})",
       node([](Node& n) { n.ID = n.Title = "a"; })},
      {R"({"nodes":[{"id":" a ","title":"T","prompt":" p\n","dependsOn":["b","b",null]}]})",
       node([](Node& n) {
         // Spaces in the id and the prompt survive decoding, so " a " reaches validation as
         // written. Repeated dependencies are kept too, and a null entry becomes an empty string
         // instead of being dropped.
         n.ID = " a ";
         n.Title = "T";
         n.Prompt = " p\n";
         n.DependsOn = {"b", "b", ""};
       })},
      {R"({"nodes":[{"id":"a","retries":-1,"pr":false,"agent":" \u00a0helper\t\u3000"}]})",
       node([](Node& n) {
         // A retries of -1 leaves the field at its default instead of failing. The agent is
         // trimmed of Unicode blanks as well as ASCII ones: here a no-break space in front and a
         // tab and an ideographic space behind.
         n.ID = n.Title = "a";
         n.PR = false;
         n.Agent = "helper";
       })},
      {R"({"nodes":[{"id":"a","retries":9223372036854775807,"pr":true,"agent":"  "}]})",
       node([](Node& n) {
         n.ID = n.Title = "a";
         // The largest int64 is taken unchanged. The agent in this document is blank, and after
         // trimming it equals one that was never given.
         n.Retries = INT64_MAX;
         n.PR = true;
       })},
      {R"({"nodes":[{"id":"a","model":" codex:gpt-5\n"}]})", node([](Node& n) {
         // The model is trimmed like the agent, and its text is otherwise kept as one string,
         // colon included.
         n.ID = n.Title = "a";
         n.Model = "codex:gpt-5";
       })},
      {R"({"nodes":[{"id":"a","maxCostUsd":2.5}]})", node([](Node& n) {
         n.ID = n.Title = "a";
         n.max_cost_usd = 2.5;
       })},
      {R"({"nodes":[{"id":"a","model":"\u00a0 ","Model":null}]})",
       node([](Node& n) { n.ID = n.Title = "a"; })},
      {R"({"nodes":[{"id":"a","verify":{"command":"   ","timeoutMs":5}}]})",
       node([](Node& n) { n.ID = n.Title = "a"; })},
      {R"({"nodes":[{"id":"a","verify":{"command":"\u2003","reviewer":"\u00a0\n"}}]})",
       node([](Node& n) { n.ID = n.Title = "a"; })},
      {R"({"nodes":[{"id":"a","verify":{"command":" make test ","timeoutMs":0}}]})",
       node([](Node& n) {
         // Unlike agent and model, a command that is not blank keeps its outer spaces. A timeoutMs
         // of 0 is replaced by the default of 600000, which is ten minutes.
         n.ID = n.Title = "a";
         n.Verify = Verify{" make test ", "", 600000};
       })},
      {R"({"nodes":[{"id":"a","verify":{"command":"  ","reviewer":" ok? ","timeoutMs":-5}}]})",
       node([](Node& n) {
         // A blank command is stored as "" and the gate survives because the reviewer has text. In
         // the two cases further up, where neither has any, no Verify is set at all, even with a
         // timeout given. The negative timeout falls back to 600000.
         n.ID = n.Title = "a";
         n.Verify = Verify{"", " ok? ", 600000};
       })},
      {R"({"nodes":[{"id":"a","verify":{"command":"x","timeoutMs":42}}]})", node([](Node& n) {
         n.ID = n.Title = "a";
         n.Verify = Verify{"x", "", 42};
       })},
      // Keys in another letter case are honoured; unknown keys are ignored at
      // every level, whatever they hold.
      {R"({"NODES":[{"ID":"a","Title":"T","DependsON":["b"],"RETRIES":2,"Pr":true,"AGENT":"g",)"
       R"("Verify":{"COMMAND":"c","TimeOutMs":7,"extra":[1,{"x":null}]},"color":"red"}],"v":2})",
       node([](Node& n) {
         n.ID = "a";
         n.Title = "T";
         n.DependsOn = {"b"};
         n.Retries = 2;
         n.PR = true;
         n.Agent = "g";
         n.Verify = Verify{"c", "", 7};
       })},
      // An exact key wins over one in another case.
      {R"({"nodes":[{"Id":"x","id":"a"}]})", node([](Node& n) { n.ID = n.Title = "a"; })},
      {R"({"nodes":null,"tasks":[{"id":"t"}]})", node([](Node& n) { n.ID = n.Title = "t"; })},
      {"\n\t {\"tasks\":[{\"id\":\"t\"}]} \r\n", node([](Node& n) { n.ID = n.Title = "t"; })},
      {R"({"nodes":[null]})", Node{}},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.doc), c.want) << c.doc;
}

TEST(Parse, KeepsDocumentOrder) {
  // The ids are out of alphabetical order, so sorting would show. With both lists present "nodes"
  // is used alone: "z" must not be appended.
  auto d = Parse(R"({"nodes":[{"id":"c"},{"id":"a"},{"id":"b"}],"tasks":[{"id":"z"}]})");
  ASSERT_TRUE(d);
  std::vector<std::string> ids;
  for (const Node& n : d->Nodes) ids.push_back(n.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(Parse, ChoosesTheNodeListByTheMemberRules) {
  struct Case {
    std::string doc;
    std::string id;  // of the one node decoded
  };
  // Lists or members that must lose carry the id "x" or "y" where they decode, so a wrong choice
  // shows in the failure output. The last case puts a "nodes" member inside "meta": only members
  // of the top-level object are candidates.
  std::vector<Case> cases = {
      {R"({"Nodes":[{"id":"x"}],"nodes":[{"id":"a"}]})", "a"},  // exact wins
      {R"({"nodes":[{"id":"x"}],"nodes":[{"id":"a"}]})", "a"},  // the last repeat wins
      {R"({"tasks":[{"id":"x"}],"NODES":[{"id":"a"}]})", "a"},
      {R"({"TASKS":[{"id":"a"}],"other":[{"id":"x"}]})", "a"},
      // The list not chosen is not decoded into nodes: its errors do not count.
      {R"({"nodes":[{"id":"a"}],"tasks":[{"id":1},"x"]})", "a"},
      {R"({"nodes":[{"id":"a"}],"meta":{"nodes":[{"id":"x"}]},"list":[[{"id":"y"}]]})", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.doc).ID, c.id) << c.doc;
}

TEST(Parse, IgnoresDeeplyNestedUnknownValues) {
  // A reader that recursed once per bracket would need 100000 nested calls here and could exhaust
  // the call stack. The value is placed both beside the node list and inside a node, so skipping
  // has to work at both levels.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  EXPECT_EQ(Decoded(R"({"x":)" + deep + R"(,"nodes":[{"id":"a","y":)" + deep + "}]}").ID, "a");
}

TEST(Parse, WarnsOfUnknownKeysWithTheClosestKnownOne) {
  // "extra" sits at the top level and must give no warning. "Tasks", "Title", "TIMEOUTMS" and
  // "AGENT" differ from known keys by case only, so they give none either.
  auto d = Parse(R"({"extra":1,"Tasks":[
    {"id":"a","Title":"t","depends_on":["x"],"verify":{"comand":"make","TIMEOUTMS":5}},
    {"verfiy":{"command":"true"},"prompt":"p"},
    {"id":"c","pr":true,"AGENT":"x","retries":1,"prompt":"p","dependsOn":[]}]})");
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Nodes.size(), 3u);
  // Only keys of nodes and their gates, in document order; a key matched
  // by letter case alone is known. What was misspelt is not read.
  EXPECT_EQ(
      d->warnings,
      (std::vector<std::string>{
          R"(tasks[0] "a": unknown key "depends_on" is ignored; the closest known key is "dependsOn")",
          R"(tasks[0] "a" verify: unknown key "comand" is ignored; the closest known key is "command")",
          R"(tasks[1]: unknown key "verfiy" is ignored; the closest known key is "verify")",
      }));
  // A suggestion in a warning does not repair the input. The first node's gate is left with a
  // timeout but neither command nor reviewer, so it is not set, and "verfiy" is skipped with
  // everything in it.
  EXPECT_TRUE(d->Nodes[0].DependsOn.empty());
  EXPECT_FALSE(d->Nodes[0].Verify);
  EXPECT_FALSE(d->Nodes[1].Verify);

  // A slip repeated through a large document is listed a few times, then counted.
  std::string many = R"({"nodes":[)";
  // Doubled braces are fmt's escape for literal ones, and the comma is left out before the first
  // element: {"id":"n0","x":1},{"id":"n1","x":1} and so on.
  for (int i = 0; i < 1000; ++i) many += fmt::format(R"({}{{"id":"n{}","x":1}})", i ? "," : "", i);
  auto big = Parse(many + "]}");
  ASSERT_TRUE(big) << big.error().Message();
  // Twenty warnings are listed and one line sums up the rest: 1000 - 20 = 980.
  ASSERT_EQ(big->warnings.size(), 21u);
  EXPECT_EQ(big->warnings.back(), "and 980 more unknown key(s)");
}

TEST(Parse, EmptyListsGiveNoNodes) {
  // An empty "nodes" array is still a choice, so the "tasks" beside it is not used. A null "nodes"
  // differs: NormalisesEachMember expects it to fall through to "tasks".
  for (std::string_view doc : {"{}", "null", " null ", R"({"nodes":[],"tasks":[{"id":"a"}]})",
                               R"({"tasks":null})", R"({"other":[{"id":"a"}]})"}) {
    auto d = Parse(doc);
    ASSERT_TRUE(d) << doc << ": " << d.error().Message();
    EXPECT_TRUE(d->Nodes.empty()) << doc;
  }
}

TEST(Parse, RefusesWhatIsNotOneJsonValue) {
  // The last two documents also hold an id of the wrong type. The syntax error must be the one
  // reported, so the text as a whole has to be read before its members are judged.
  for (std::string_view doc : {"", "   ", "not json", "{} {}", "{\"nodes\":[}", "{\"a\":1,}",
                               "{\"nodes\":[{\"id\":1}]", "{\"nodes\":[{\"id\":1}]} x"}) {
    auto d = Parse(doc);
    ASSERT_FALSE(d) << doc;
    // The expected text comes from the JSON reader itself, run on the same document. Rewording the
    // reader's errors therefore does not break this test, but changing the prefix or dropping the
    // cause does.
    auto reader = base::json::Parse(doc);
    ASSERT_FALSE(reader);
    EXPECT_EQ(d.error().Message(), "invalid DAG JSON: " + reader.error().Message());
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(d.error().Cause(), nullptr);
    EXPECT_EQ(d.error().Cause()->Message(), reader.error().Message());
  }
}

TEST(Parse, RefusesValuesOfTheWrongType) {
  struct Case {
    std::string doc;
    std::string err;
  };
  const std::string p = "invalid DAG JSON: json: cannot unmarshal ";
  // The path in a message names the list actually used, a zero-based index and the known spelling
  // of the key, so "MODEL" is reported as "model". With ids 2 and 3 both wrong, only nodes[1] is
  // named. Integers are judged by how they are written as well as by range: 1.0 and 1e2 are
  // refused, and so are the values one past either end of int64. The two cost cases break a range
  // rule, not a type rule, so they do not use the shared prefix.
  std::vector<Case> cases = {
      {"[]", p + "array into a DAG document (object)"},
      {"\"x\"", p + "string into a DAG document (object)"},
      {R"({"nodes":{}})", p + R"(object into field "nodes" of type array of objects)"},
      {R"({"tasks":"a"})", p + R"(string into field "tasks" of type array of objects)"},
      {R"({"nodes":[{"id":"a"},7]})", p + R"(number into field "nodes[1]" of type object)"},
      {R"({"tasks":[null,[{"id":"a"}]]})", p + R"(array into field "tasks[1]" of type object)"},
      {R"({"nodes":[{"id":"a"},{"id":2},{"id":3}]})",
       p + R"(number into field "nodes[1].id" of type string)"},
      {R"({"nodes":[{"id":1}]})", p + R"(number into field "nodes[0].id" of type string)"},
      {R"({"nodes":[{"id":"a","title":false}]})",
       p + R"(bool into field "nodes[0].title" of type string)"},
      {R"({"nodes":[{"id":"a","prompt":[]}]})",
       p + R"(array into field "nodes[0].prompt" of type string)"},
      {R"({"nodes":[{"id":"a","agent":{}}]})",
       p + R"(object into field "nodes[0].agent" of type string)"},
      {R"({"nodes":[{"id":"a","model":7}]})",
       p + R"(number into field "nodes[0].model" of type string)"},
      {R"({"nodes":[{"id":"a","MODEL":["claude:x"]}]})",
       p + R"(array into field "nodes[0].model" of type string)"},
      {R"({"nodes":[{"id":"a","dependsOn":"b"}]})",
       p + R"(string into field "nodes[0].dependsOn" of type array of strings)"},
      {R"({"nodes":[{"id":"a","dependsOn":["b",2]}]})",
       p + R"(number into field "nodes[0].dependsOn[1]" of type string)"},
      {R"({"nodes":[{"id":"a","pr":"true"}]})", p + R"(string into field "nodes[0].pr" of type bool)"},
      {R"({"nodes":[{"id":"a","verify":"make"}]})",
       p + R"(string into field "nodes[0].verify" of type object)"},
      {R"({"tasks":[{"id":"a","verify":{"command":1}}]})",
       p + R"(number into field "tasks[0].verify.command" of type string)"},
      {R"({"nodes":[{"id":"a","verify":{"command":"c","timeoutMs":1.5}}]})",
       p + R"(number into field "nodes[0].verify.timeoutMs" of type int64)"},
      {R"({"nodes":[{"id":"a","retries":1.0}]})",
       p + R"(number into field "nodes[0].retries" of type int64)"},
      {R"({"nodes":[{"id":"a","retries":1e2}]})",
       p + R"(number into field "nodes[0].retries" of type int64)"},
      {R"({"nodes":[{"id":"a","retries":9223372036854775808}]})",
       p + R"(number into field "nodes[0].retries" of type int64)"},
      {R"({"nodes":[{"id":"a","retries":-9223372036854775809}]})",
       p + R"(number into field "nodes[0].retries" of type int64)"},
      {R"({"nodes":[{"id":"a","retries":"3"}]})",
       p + R"(string into field "nodes[0].retries" of type int64)"},
      {R"({"nodes":[{"id":"a","maxCostUsd":"2"}]})",
       p + R"(string into field "nodes[0].maxCostUsd" of type number)"},
      {R"({"nodes":[{"id":"a","maxCostUsd":0}]})",
       "invalid DAG JSON: nodes[0].maxCostUsd must be a number of US dollars above 0, not 0"},
      {R"({"nodes":[{"id":"b"},{"id":"a","maxCostUsd":-1.5}]})",
       "invalid DAG JSON: nodes[1].maxCostUsd must be a number of US dollars above 0, not -1.5"},
  };
  for (const Case& c : cases) {
    auto d = Parse(c.doc);
    ASSERT_FALSE(d) << c.doc;
    EXPECT_EQ(d.error().Message(), c.err) << c.doc;
  }
}

TEST(Parse, AcceptsTheInt64Range) {
  // Both numbers are the extreme legal values, each one step inside those refused above. The
  // lowest retries is accepted as an integer and then becomes 0 like other negatives, while the
  // highest timeout is kept.
  Node n = Decoded(R"({"nodes":[{"id":"a","retries":-9223372036854775808,)"
                   R"("verify":{"command":"c","timeoutMs":9223372036854775807}}]})");
  EXPECT_EQ(n.Retries, 0);
  ASSERT_TRUE(n.Verify);
  EXPECT_EQ(n.Verify->TimeoutMs, INT64_MAX);
}

// A decoded list gives what the same list as a document's "nodes" member
// gives: the nodes, or the error text.
TEST(FromNodeList, AgreesWithTheDocumentReader) {
  // Each entry is the bare value of a "nodes" member. They cover null, empty and non-array values,
  // null elements, keys in another case, and errors at the element, gate and integer level.
  const char* lists[] = {
      "null",
      "[]",
      "{}",
      R"("a")",
      R"([{"id":"a","title":"T","prompt":"p","dependsOn":["b",null],"retries":-2,)"
      R"("pr":false,"agent":" codex ","verify":{"command":" ","reviewer":"ok","timeoutMs":0}},)"
      R"(null,{"ID":"b","Title":null}])",
      R"([{"id":"a"},7])",
      R"([{"id":"a","verify":{"command":1}}])",
      R"([{"id":"a","retries":1.0}])",
      R"([{"id":"a","retries":9223372036854775808}])",
      R"([{"id":"a","retries":-9223372036854775809}])",
  };
  // Flattens success and failure into one string so that a single comparison covers both. An unset
  // pr prints as -1, apart from 0 for false, and a missing gate prints as "-". The first node of
  // the long list gives "a|T|p|b,|0|0|codex|ok;": the null dependency is the empty item after the
  // comma, and the negative retries is 0.
  auto text = [](const base::Result<DAG>& d) {
    if (!d) return "error: " + d.error().Message();
    std::string s;
    for (const Node& n : d->Nodes)
      s += fmt::format("{}|{}|{}|{}|{}|{}|{}|{};", n.ID, n.Title, n.Prompt,
                       fmt::join(n.DependsOn, ","), n.Retries, n.PR ? int(*n.PR) : -1, n.Agent,
                       n.Verify ? n.Verify->Reviewer : "-");
    return s;
  };
  for (const char* list : lists) {
    auto decoded = base::json::Parse(list);
    ASSERT_TRUE(decoded) << list;
    // Wrapping the list as {"nodes":...} makes Parse supply the expected text, so the two entry
    // points cannot drift apart unnoticed.
    std::string want = text(Parse(std::string(R"({"nodes":)") + list + "}"));
    EXPECT_EQ(text(FromNodeList(std::move(*decoded))), want) << list;
  }
  // This expectation is written out, so it does not depend on Parse, and the value is built
  // directly without going through the JSON reader.
  EXPECT_EQ(text(FromNodeList(nlohmann::json::object())),
            "error: invalid DAG JSON: json: cannot unmarshal object into field \"nodes\" of type "
            "array of objects");
}

}  // namespace
}  // namespace dag
