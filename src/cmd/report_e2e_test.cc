// `worker report` through the built binary, and its pages in a real browser:
// headless Chromium loads each page with every outside request refused and
// hands back the DOM it built, which must hold every node with its status.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;

// Puts each event on a line of its own, as the newline-delimited stream needs; two events run
// together would not parse as one JSON line.
std::string Event(const std::string& json) { return json + "\n"; }

// Opens a stream. `dag` must be a complete JSON array of nodes: it is spliced in as it stands, and
// the closing brace of the event is added after it.
std::string Started(const std::string& dag) {
  return Event(
      R"({"type":"run-started","t":"2026-01-02T03:04:05.000Z","opts":{"repo":"/r","base":"origin/main","maxParallel":null,"pr":false,"inPlace":false},"dag":)" +
      dag + "}");
}

// Two lines for one node: a node-state "running", then its node-result, both stamped with `t`.
// Nothing is escaped here, so a caller must pass text that is already valid inside a JSON string;
// that is why the error texts below write a newline as `\\n` and a quote as `\\\"` in C++.
std::string Result(const std::string& id, const std::string& status, const std::string& error,
                   const std::string& t = "2026-01-02T03:04:09.000Z") {
  std::string e = R"({"type":"node-state","t":")" + t + R"(","nodeId":")" + id + R"(","state":"running"})" "\n";
  e += R"({"type":"node-result","t":")" + t + R"(","nodeId":")" + id + R"(","status":")" + status +
       R"(","branch":"w/)" + id + "\"";
  // A node without an error gets no "error" key at all, rather than an empty one.
  if (!error.empty()) e += R"(,"error":")" + error + "\"";
  return e + "}\n";
}

// A straight chain: b waits for a, c waits for b. A failure of a therefore reaches both others as
// skipped.
constexpr char kChain[] =
    R"([{"id":"a","title":"A","dependsOn":[],"verify":true,"retries":1},{"id":"b","title":"B","dependsOn":["a"],"verify":false,"retries":0},{"id":"c","title":"C","dependsOn":["b"],"verify":false,"retries":0}])";

// One case of the browser test: the stream fed to `worker report` and what the finished page must
// show. The designated initializers in BigRun need the fields in this order.
struct Page {
  std::string name = {};
  std::string events = {};
  std::vector<std::pair<std::string, std::string>> statuses = {};  // id, status shown
  std::string run_state = {};
};

// A run of `count` nodes in layers of ten, each after one of the layer
// before, every one done.
Page BigRun(size_t count) {
  std::string dag, results;
  Page p{.name = std::to_string(count) + " nodes", .run_state = "Run finished"};
  for (size_t i = 0; i < count; ++i) {
    const std::string id = "n" + std::to_string(i);
    // The first ten nodes have no dependency; from then on node i depends on node i - 10. So n10
    // waits for n0 and n299 for n289, which makes 300 nodes 30 layers deep.
    dag += (i ? "," : "") + std::string(R"({"id":")") + id + R"(","title":"Node )" + id +
           R"(","dependsOn":[)" + (i >= 10 ? "\"n" + std::to_string(i - 10) + "\"" : "") +
           R"(],"verify":false,"retries":0})";
    results += Result(id, "done", "");
    p.statuses.emplace_back(id, "done");
  }
  p.events = Started("[" + dag + "]") + results +
             Event(R"({"type":"run-finished","t":"2026-01-02T03:05:00.000Z","results":[]})");
  return p;
}

// The first page must stay the finished one with c "empty", because the stdin test takes
// `Pages()[0]` and looks for that status.
std::vector<Page> Pages() {
  const std::string finished =
      Event(R"({"type":"run-finished","t":"2026-01-02T03:05:00.000Z","results":[]})");
  // Node a goes through two attempts, 0 and 1, before its single result, and must show only the
  // final status. Node b has a result marked "reused" and no node-state before it.
  const std::string retried =
      Event(
          R"({"type":"node-state","t":"2026-01-02T03:04:06.000Z","nodeId":"a","state":"implementing","attempt":0,"retries":1})") +
      Event(
          R"({"type":"node-state","t":"2026-01-02T03:04:07.000Z","nodeId":"a","state":"verifying","attempt":0})") +
      Event(
          R"({"type":"node-state","t":"2026-01-02T03:04:08.000Z","nodeId":"a","state":"implementing","attempt":1,"retries":1})") +
      Event(
          R"({"type":"node-state","t":"2026-01-02T03:04:09.000Z","nodeId":"a","state":"verifying","attempt":1})") +
      Event(
          R"({"type":"node-result","t":"2026-01-02T03:04:10.000Z","nodeId":"a","status":"done","branch":"w/a"})") +
      Event(
          R"({"type":"node-result","t":"2026-01-02T03:04:10.000Z","nodeId":"b","status":"done","branch":"w/b","reused":true})");
  // Failed and cancelled streams both end in run-finished; what sets the cancelled one apart is
  // the error text "run cancelled" on its nodes. The one in progress has no run-finished event,
  // and its c has no event of its own, so it must show as "pending".
  return {
      {"finished",
       Started(kChain) + Result("a", "done", "") + Result("b", "done", "") +
           Result("c", "empty", "") + finished,
       {{"a", "done"}, {"b", "done"}, {"c", "empty"}},
       "Run finished"},
      {"failed",
       Started(kChain) +
           Result("a", "verify-failed", "command `make test` failed (exit 2):\\n<b>boom</b>") +
           Result("b", "skipped", "upstream \\\"a\\\" verify-failed") +
           Result("c", "skipped", "upstream \\\"b\\\" did not pass") + finished,
       {{"a", "verify-failed"}, {"b", "skipped"}, {"c", "skipped"}},
       "Run finished"},
      {"cancelled",
       Started(kChain) + Result("a", "failed", "run cancelled") +
           Result("b", "skipped", "run cancelled") + Result("c", "skipped", "run cancelled") +
           finished,
       {{"a", "failed"}, {"b", "skipped"}, {"c", "skipped"}},
       "Run cancelled"},
      {"in progress",
       Started(kChain) + Result("a", "done", "") +
           Event(
               R"({"type":"node-state","t":"2026-01-02T03:04:10.000Z","nodeId":"b","state":"implementing","attempt":0,"retries":0})"),
       {{"a", "done"}, {"b", "implementing"}, {"c", "pending"}},
       "Run still running"},
      {"retried and reused",
       Started(kChain) + retried + Result("c", "done", "") + finished,
       {{"a", "done"}, {"b", "done"}, {"c", "done"}},
       "Run finished"},
      {"run error only",
       Event(
           R"({"type":"run-error","t":"2026-01-02T03:04:05.000Z","message":"not a git repository"})"),
       {},
       "Run failed to run: not a git repository"},
      BigRun(300),
  };
}

// The browser, or empty when this machine has none (CI installs it and sets
// ZUV_REQUIRE_CHROMIUM, so there a missing browser fails the test).
std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (testutil::Exists(p)) return p;
  return "";
}

TEST(ReportE2E, PagesRenderInARealBrowserWithoutNetworkOrErrors) {
  const std::string browser = Chromium();
  if (browser.empty()) {
    // The variable only has to be set; its value is not looked at, so even an empty one turns the
    // skip into a failure.
    if (std::getenv("ZUV_REQUIRE_CHROMIUM")) FAIL() << "chromium is required here but not installed";
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  }
  // One folder serves all the pages: each round overwrites the events and the report, and the
  // browser profile is used again.
  testutil::TempDir tmp;
  for (const Page& p : Pages()) {
    SCOPED_TRACE(p.name);
    testutil::WriteFile(tmp / "events.ndjson", p.events);
    auto r = RunWorker({.args = {"report", "--out", tmp / "report.html", tmp / "events.ndjson"}});
    ASSERT_EQ(r.code, 0) << r.err;

    base::ProcessSpec spec;
    // The resolver rule makes every host name fail to resolve, while the report itself loads from
    // a file URL. Logging to stderr is what brings the page's console messages into `b.err`, where
    // the last two checks look for them; without it they would pass whatever the page did.
    spec.argv = {browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--host-resolver-rules=MAP * ~NOTFOUND", "--enable-logging=stderr", "--v=0",
                 "--user-data-dir=" + tmp / "profile", "--dump-dom", "file://" + tmp / "report.html"};
    // The time limit of 120 seconds is per page, so a hanging browser fails its own case instead
    // of blocking the test.
    base::ProcessResult b = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(120)), spec);
    ASSERT_TRUE(b.ok()) << b.err;
    const std::string& dom = b.out;
    // Each node must appear twice with the same status, as a graph node and as an article. The
    // search is for literal text, so the attributes must stay next to each other and in this
    // order. The page with only a run error has no nodes, and there the loop checks nothing.
    for (const auto& [id, status] : p.statuses) {
      EXPECT_NE(dom.find("data-id=\"" + id + "\" data-status=\"" + status + "\""), std::string::npos)
          << id << " " << status;
      EXPECT_NE(dom.find("<article id=\"n-" + id + "\" data-status=\"" + status + "\""), std::string::npos) << id;
    }
    EXPECT_NE(dom.find(p.run_state), std::string::npos);
    // The graph fits a window 1400 pixels wide, however many nodes.
    if (size_t svg = dom.find("<svg id=\"dag\""); svg != std::string::npos) {
      // The 7 is the length of `width="`, so the substring starts at the first digit; `stoi` stops
      // at the first character that is no digit, such as the closing quote.
      size_t width = dom.find("width=\"", svg) + 7;
      EXPECT_LE(std::stoi(dom.substr(width)), 1400);
    }
    // Only the failed page has this text in an error. Had the page taken it for markup, the dumped
    // DOM would hold a real element; as text it is written out with its angle brackets escaped.
    EXPECT_EQ(dom.find("<b>boom</b>"), std::string::npos);  // agent text stays text
    // The page's own console: nothing logged, nothing refused by its policy.
    EXPECT_EQ(b.err.find(":CONSOLE"), std::string::npos) << b.err;
    EXPECT_EQ(b.err.find("Content Security Policy"), std::string::npos) << b.err;
  }
}

// With neither a file nor `--out`, the command reads the events from stdin and writes the page to
// stdout.
TEST(ReportE2E, ReadsStdinAndWritesStdout) {
  auto r = RunWorker({.args = {"report"}, .stdin_data = Pages()[0].events});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("<!doctype html>"));
  EXPECT_NE(r.out.find("data-id=\"c\" data-status=\"empty\""), std::string::npos);
}

TEST(ReportE2E, AMissingFileOrOneThatIsNoEventStreamIsFatal) {
  auto r = RunWorker({.args = {"report", "/no/such/events.ndjson"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fatal: open /no/such/events.ndjson: no such file or directory\n");
  testutil::TempDir tmp;
  // The second line is valid JSON but no event, so parsing alone must not be enough to accept a
  // file.
  testutil::WriteFile(tmp / "notes.txt", "shopping list\n{\"eggs\": 6}\n");
  auto wrong = RunWorker({.args = {"report", tmp / "notes.txt"}});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "fatal: " + tmp / "notes.txt" +
                           " is not a run's event stream: none of its lines is an event of a run "
                           "(worker run writes them to standard output)\n");
  // A refused input must leave stdout empty, so that a redirected report never holds half a page.
  EXPECT_EQ(wrong.out, "");
}

}  // namespace
}  // namespace cmd
