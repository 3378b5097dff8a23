/*
 * Checks the report from event lines to finished page. Event lines go through Read or a RunReader
 * into a RunView, which the tests inspect directly or pass to RenderHtml and search for exact
 * pieces of markup. The layout tests call LayOut and Crossings on parent lists, with no events at
 * all. Because the page is compared as text, a change to attribute order, wording or number format
 * in the renderer can fail a test here. Several tests share kDiamond, and some append further
 * lines to it.
 */
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "report/html.h"
#include "report/layout.h"
#include "report/run_view.h"

namespace report {
namespace {

// Feeds the text to a RunReader line by line. A last line without a newline is read too, as the
// end of the text then stands in for it.
RunView Read(const std::string& ndjson) {
  RunReader r;
  size_t start = 0;
  while (start < ndjson.size()) {
    size_t nl = ndjson.find('\n', start);
    if (nl == std::string::npos) nl = ndjson.size();
    r.Line(std::string_view(ndjson).substr(start, nl - start));
    start = nl + 1;
  }
  return r.Take();
}

// A run cut off midway: b and c depend on a, and d on both. a passes, with output and an address
// that must not become live; b fails, d is skipped because of b, and c gets no event beyond its
// place in the graph. One line is not JSON, and no run-finished line comes.
constexpr char kDiamond[] =
    R"j({"type":"run-started","t":"2026-01-02T03:04:05.000Z","opts":{"repo":"/r","base":"origin/main"},"dag":[{"id":"a","title":"A","dependsOn":[],"verify":true,"retries":1},{"id":"b","title":"B","dependsOn":["a"],"verify":false,"retries":0},{"id":"c","title":"C","dependsOn":["a"],"verify":false,"retries":0},{"id":"d","title":"D","dependsOn":["b","c"],"verify":false,"retries":0}]})j"
    "\n"
    R"j({"type":"node-state","t":"2026-01-02T03:04:05.100Z","nodeId":"a","state":"running"})j"
    "\n"
    R"j({"type":"node-state","t":"2026-01-02T03:04:05.200Z","nodeId":"a","state":"implementing","attempt":0,"retries":1})j"
    "\n"
    R"j({"type":"node-output","t":"2026-01-02T03:04:06.000Z","nodeId":"a","stream":"assistant","chunk":"<script>alert(1)</script>"})j"
    "\n"
    "not json at all\n"
    R"j({"type":"node-state","t":"2026-01-02T03:04:07.000Z","nodeId":"a","state":"verifying","attempt":0})j"
    "\n"
    R"j({"type":"node-state","t":"2026-01-02T03:04:08.000Z","nodeId":"a","state":"done"})j"
    "\n"
    R"j({"type":"node-result","t":"2026-01-02T03:04:08.000Z","nodeId":"a","status":"done","branch":"w/a","pr":"javascript:alert(1)"})j"
    "\n"
    R"j({"type":"node-result","t":"2026-01-02T03:04:09.000Z","nodeId":"b","status":"failed","branch":"w/b","error":"boom\nsecond line"})j"
    "\n"
    R"j({"type":"node-result","t":"2026-01-02T03:04:09.000Z","nodeId":"d","status":"skipped","branch":"w/d","error":"upstream \"b\" failed"})j"
    "\n";

TEST(RunViewTest, GathersAPartialStream) {
  RunView run = Read(kDiamond);
  EXPECT_EQ(run.bad_lines, 1u);
  EXPECT_FALSE(run.finished);
  ASSERT_EQ(run.Nodes.size(), 4u);
  const NodeView& a = *run.Find("a");
  EXPECT_EQ(a.Status, "done");
  EXPECT_EQ(a.Attempts(), 1);
  ASSERT_EQ(a.phases.size(), 3u);  // the terminal state is its result
  EXPECT_EQ(a.phases[1].attempt, 0);
  // From 05.100, when a began running, to its result at 08.000.
  EXPECT_EQ(a.end_ms - a.phases[0].start_ms, 2900);
  EXPECT_EQ(run.Find("c")->Shown(), "pending");
  EXPECT_EQ(run.Find("d")->DependsOn, (std::vector<std::string>{"b", "c"}));
}

// A turn that waited for a usage limit shows the wait as a span of its own
// and is still one attempt.
TEST(RunViewTest, AWaitForAUsageLimitIsASpanNotAnAttempt) {
  // Both implementing lines carry attempt 0, so the highest attempt number gives one attempt for
  // two phases.
  RunView run = Read(
      R"j({"type":"node-state","t":"2026-01-02T03:04:05.000Z","nodeId":"a","state":"implementing","attempt":0,"retries":1})j"
      "\n"
      R"j({"type":"node-state","t":"2026-01-02T03:04:06.000Z","nodeId":"a","state":"waiting","until":"2026-01-02T03:05:00.000Z","backend":"claude"})j"
      "\n"
      R"j({"type":"node-state","t":"2026-01-02T03:05:00.000Z","nodeId":"a","state":"implementing","attempt":0,"retries":1})j"
      "\n"
      R"j({"type":"node-result","t":"2026-01-02T03:05:09.000Z","nodeId":"a","status":"done","branch":"w/a"})j"
      "\n");
  const NodeView& a = *run.Find("a");
  EXPECT_EQ(a.Attempts(), 1);
  ASSERT_EQ(a.phases.size(), 3u);
  EXPECT_EQ(a.phases[1].state, "waiting");
  // From 03:04:06 to 03:05:00, which the page must print as 54.0 s.
  EXPECT_EQ(a.phases[2].start_ms - a.phases[1].start_ms, 54000);
  const std::string page = RenderHtml(run);
  EXPECT_NE(page.find(R"(<rect class="p-waiting")"), std::string::npos);
  EXPECT_NE(page.find("<title>a — waiting: 54.0 s</title>"), std::string::npos) << page;
}

// Sends 200,000 bytes in chunks of 1000. Output is cut back once it passes twice kOutputKept, so
// that is the bound to test. No run-started line comes first: the node is made by its first
// output.
TEST(RunViewTest, KeepsOnlyTheTailOfLongOutput) {
  RunReader r;
  const std::string chunk(1000, 'x');
  for (int i = 0; i < 200; ++i)
    r.Line(R"({"type":"node-output","nodeId":"a","chunk":")" + chunk + "\"}");
  RunView run = r.Take();
  EXPECT_LE(run.Nodes[0].output.size(), 2 * kOutputKept);
  EXPECT_TRUE(run.Nodes[0].output_cut);
}

// The 1st of March 2000 is day 11017 since 1970; 11017 * 86400 s plus 1.250 s gives 951868801250
// ms.
TEST(RunViewTest, Stamps) {
  EXPECT_EQ(ParseStamp("1970-01-01T00:00:00.000Z"), 0);
  EXPECT_EQ(ParseStamp("2000-03-01T00:00:01.250Z"), 951868801250);
  // Without milliseconds the length is wrong; in the next stamp the length is right but a letter O
  // stands where a digit belongs.
  EXPECT_EQ(ParseStamp("2000-03-01T00:00:01Z"), std::nullopt);
  EXPECT_EQ(ParseStamp("2000-03-01T00:00:01.25OZ"), std::nullopt);
  // The last millisecond of a leap day, and a day past the month's end that
  // counts on into the next month instead of dropping the line's time.
  EXPECT_EQ(ParseStamp("2000-02-29T23:59:59.999Z"), 951868799999);
  // 29 days on from 1 February 2000 is 1 March, so this equals the second stamp above.
  EXPECT_EQ(ParseStamp("2000-02-30T00:00:01.250Z"), 951868801250);
  // Month 00 is one month before January, so it lands in December 1999.
  EXPECT_EQ(ParseStamp("1999-12-31T23:59:59.999Z"), ParseStamp("2000-00-31T23:59:59.999Z"));
}

TEST(LayoutTest, LayersFollowTheDeepestParent) {
  // 0 → 1 → 2, and 0 → 2 directly: 2 sits right of 1.
  Layout l = LayOut({{}, {0}, {0, 1}, {}});
  // Node 2 is reached from 0 first, which gives it layer 1, and is then raised to 2 by node 1.
  // Node 3 has no edges and stays in layer 0.
  EXPECT_EQ(l.layer, (std::vector<size_t>{0, 1, 2, 0}));
  EXPECT_EQ(l.layers.size(), 3u);
}

TEST(LayoutTest, SweepsUndoCrossingsOfDocumentOrder) {
  // Two chains a→x and b→y with their second layer listed the wrong way
  // round, plus a cycle that a damaged stream could carry.
  std::vector<std::vector<size_t>> parents = {{}, {}, {1}, {0}, {5}, {4}};
  // Document order puts node 2 before 3 while their parents are 1 and 0, which is one crossing.
  // Their keys are 1 and 0, so the first forward pass swaps them.
  Layout l = LayOut(parents);
  EXPECT_EQ(Crossings(l, parents), 0u);
  EXPECT_EQ(l.layer[4], l.layer[5]);  // the cycle, in a layer of its own
  EXPECT_EQ(l.layer[4], 2u);
}

TEST(LayoutTest, SweepsNeverDoWorseThanDocumentOrder) {
  // A wide, deep graph: every node depends on two nodes of the layer before.
  std::vector<std::vector<size_t>> parents(1000);
  // Rows of 50: column c depends on columns c and 7c mod 50 of the row before. Node 53, for one,
  // gets parents 3 and 21.
  for (size_t i = 50; i < parents.size(); ++i) parents[i] = {i - 50, i - 50 + (i * 7) % 50 - (i % 50)};
  Layout l = LayOut(parents);
  ASSERT_EQ(l.layers.size(), 20u);
  Layout document_order = l;
  // Puts each layer back in index order, the order LayOut starts from. Crossings takes the order
  // from position, so the layers lists can stay as they are.
  for (size_t i = 0; i < parents.size(); ++i) document_order.position[i] = i % 50;
  EXPECT_LT(Crossings(l, parents), Crossings(document_order, parents));
}

// The search for a script tag covers the whole page, the renderer's own markup as well as a's
// output, so the page can hold no script of its own either.
TEST(HtmlTest, EveryNodeWithItsStatusAndNothingAgentsWroteIsLive) {
  const std::string page = RenderHtml(Read(kDiamond));
  for (const char* want : {R"(data-id="a" data-status="done")", R"(data-id="b" data-status="failed")",
                           R"(data-id="c" data-status="pending")", R"(data-id="d" data-status="skipped")",
                           "default-src 'none'"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("href=\"javascript:"), std::string::npos);
  EXPECT_NE(page.find("Run still running, or cut short"), std::string::npos);
}

// Occurrences of `what` in `page`.
size_t Count(const std::string& page, const std::string& what) {
  size_t n = 0;
  for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
  return n;
}

// A run-started line for nodes n0..n<count-1>, each after the one
// `parent(i)` names (none for a negative result).
std::string Started(size_t count, const std::function<long(size_t)>& parent) {
  // Doubled braces print as single ones in fmt. If parent(1) is 0, node n1 gets a dependsOn list
  // holding n0. The closing newline lets a test append further events.
  std::string dag;
  for (size_t i = 0; i < count; ++i) {
    long p = parent(i);
    dag += fmt::format(R"({}{{"id":"n{}","title":"T{}","dependsOn":[{}],"verify":false,"retries":0}})",
                       i ? "," : "", i, i, p < 0 ? "" : fmt::format(R"("n{}")", p));
  }
  return R"({"type":"run-started","t":"2026-01-02T03:04:05.000Z","opts":{},"dag":[)" + dag + "]}\n";
}

// Takes the first width attribute after the start of the svg with this id; 7 is the length of the
// text searched for, and stoi stops at the closing quote. The svg must be on the page, as its
// absence is not checked for.
int SvgWidth(const std::string& page, const std::string& id) {
  size_t at = page.find("<svg id=\"" + id + "\"");
  at = page.find("width=\"", at) + 7;
  return std::stoi(page.substr(at));
}

TEST(HtmlTest, AFailedRunLeadsWithItsRootCauseAndThePathItTook) {
  std::string events(kDiamond);
  // With c done, b is the one failed parent of d, so the blame must fall on b alone.
  events += R"j({"type":"node-result","t":"2026-01-02T03:04:10.000Z","nodeId":"c","status":"done","branch":"w/c"})j"
            "\n";
  const std::string page = RenderHtml(Read(events));
  const size_t wrong = page.find(R"(<section class="wrong" id="wrong">)");
  ASSERT_NE(wrong, std::string::npos);
  EXPECT_LT(wrong, page.find("<h2>Graph</h2>"));
  EXPECT_NE(page.find(R"(<li data-root="b"><a href="#n-b">b</a> <span class="status">failed</span>)"
                      "<pre>boom\nsecond line\n</pre>1 node(s) skipped because of it: <a href=\"#n-d\">d</a></li>"),
            std::string::npos)
      << page;
  EXPECT_EQ(Count(page, "edge blame"), 1u);  // b → d, not c → d
  EXPECT_NE(page.find(R"(class="banner bad")"), std::string::npos);
}

TEST(HtmlTest, TheTimelineMarksFailedGatesAndReusedNodesAreSaid) {
  // The second run-started line gives n0 a gate and leaves n1 as it was. The gate of attempt 0
  // runs from second 20 to 30 and fails; that of attempt 1 runs from 40 to 45 and is ended by the
  // node's result, with no attempt-result line of its own.
  const std::string events =
      Started(2, [](size_t) { return -1; }) +
      R"j({"type":"run-started","t":"2026-01-02T03:04:05.000Z","opts":{},"dag":[{"id":"n0","verify":true}]})j" "\n"
      R"j({"type":"node-state","t":"2026-01-02T03:04:06.000Z","nodeId":"n0","state":"implementing","attempt":0})j" "\n"
      R"j({"type":"node-state","t":"2026-01-02T03:04:20.000Z","nodeId":"n0","state":"verifying","attempt":0})j" "\n"
      R"j({"type":"attempt-result","t":"2026-01-02T03:04:30.000Z","nodeId":"n0","attempt":0,"passed":false,"feedback":"command `make` failed (exit 2): <boom>"})j" "\n"
      R"j({"type":"node-state","t":"2026-01-02T03:04:30.000Z","nodeId":"n0","state":"implementing","attempt":1})j" "\n"
      R"j({"type":"node-state","t":"2026-01-02T03:04:40.000Z","nodeId":"n0","state":"verifying","attempt":1})j" "\n"
      R"j({"type":"node-result","t":"2026-01-02T03:04:45.000Z","nodeId":"n0","status":"done"})j" "\n"
      R"j({"type":"node-result","t":"2026-01-02T03:04:45.000Z","nodeId":"n1","status":"done","reused":true})j" "\n"
      R"j({"type":"run-finished","t":"2026-01-02T03:04:46.000Z","results":[]})j" "\n";
  const std::string page = RenderHtml(Read(events));
  // Attempts count from 0 in the events and from 1 on the page.
  EXPECT_EQ(Count(page, R"(class="p-verifying gate-failed")"), 1u);
  EXPECT_NE(page.find("n0 — verifying (attempt 1), gate failed — command `make` failed (exit 2): "
                      "&lt;boom&gt;: 10.0 s"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("n0 — verifying (attempt 2), gate passed: 5.0 s"), std::string::npos);
  EXPECT_NE(page.find("<td>reused</td>"), std::string::npos);
  EXPECT_NE(page.find("reused from an earlier run"), std::string::npos);
  EXPECT_GE(Count(page, R"(<line class="tick")"), 4u);
  EXPECT_NE(page.find(R"(class="banner ok")"), std::string::npos);
}

TEST(HtmlTest, BigRunsFitThePageWidth) {
  // A chain of 36 wraps into bands; a layer of 1000 shows its first boxes
  // and one for the rest, while the table lists every node.
  const std::string chain = RenderHtml(Read(Started(36, [](size_t i) { return long(i) - 1; })));
  EXPECT_LE(SvgWidth(chain, "dag"), 1400);
  EXPECT_EQ(Count(chain, R"(<g class="node s-pending" data-id=)"), 36u);
  const std::string wide = RenderHtml(Read(Started(1000, [](size_t) { return -1; })));
  EXPECT_LE(SvgWidth(wide, "dag"), 1400);
  // 39 node boxes and the one reading +961 more stand for the 1000 nodes. The limit holds for the
  // drawing alone, so the table must still have 1000 rows.
  EXPECT_EQ(Count(wide, R"(<g class="node s-pending" data-id=)"), 39u);
  EXPECT_NE(wide.find(">+961 more</text>"), std::string::npos);
  EXPECT_EQ(Count(wide, "<tr data-id="), 1000u);
}

TEST(HtmlTest, ARunErrorAloneIsTheWholePage) {
  // The line has no newline at its end, which Read accepts. No nodes were read, so no section
  // heading may appear.
  const std::string page = RenderHtml(Read(
      R"({"type":"run-error","t":"2026-01-02T03:04:05.000Z","message":"not a git repository"})"));
  EXPECT_NE(page.find(R"(<p class="banner bad" id="run-state">Run failed to run: not a git repository</p>)"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<h2>"), std::string::npos);
}

// Activity notes become timeline marks at their time, escaped, and only
// the latest ones are kept.
TEST(HtmlTest, ActivityNotesAreMarksOnTheTimeline) {
  // Stamped earlier than the last event of kDiamond: a mark keeps its own time and is not moved up
  // to the latest one seen.
  const std::string note =
      R"j({"type":"node-output","t":"2026-01-02T03:04:06.500Z","nodeId":"a","stream":"assistant","chunk":"\n[editing <b>.ts]\n","activity":"editing <b>.ts"})j";
  RunView run = Read(std::string(kDiamond) + note + "\n");
  const NodeView& a = *run.Find("a");
  ASSERT_EQ(a.marks.size(), 1u);
  EXPECT_EQ(a.marks[0].note, "editing <b>.ts");
  EXPECT_EQ(a.marks[0].at_ms - a.phases[0].start_ms, 1400);
  const std::string page = RenderHtml(run);
  EXPECT_NE(page.find("<title>a — editing &lt;b&gt;.ts</title></line>"), std::string::npos);

  RunReader r;
  // Five notes over the limit push out steps 0 to 4, one at a time.
  for (size_t i = 0; i < kMarksKept + 5; ++i)
    r.Line(R"({"type":"node-output","nodeId":"a","chunk":"","activity":"step )" + std::to_string(i) + "\"}");
  RunView many = r.Take();
  ASSERT_EQ(many.Nodes[0].marks.size(), kMarksKept);
  EXPECT_EQ(many.Nodes[0].marks.front().note, "step 5");
}

TEST(HtmlTest, LinksAndEscapes) {
  EXPECT_TRUE(SafeLink("https://example.test/pull/7"));
  EXPECT_FALSE(SafeLink("javascript:alert(1)"));
  EXPECT_FALSE(SafeLink("data:text/html,x"));
  std::string out;
  // The input holds each of the five characters that need escaping in element text or in
  // attributes with either kind of quote.
  AppendEscaped(out, R"(<a href="x" onclick='y'>&)");
  EXPECT_EQ(out, "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;");
}

}  // namespace
}  // namespace report
