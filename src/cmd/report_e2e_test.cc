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

std::string event(const std::string& json) { return json + "\n"; }

std::string started(const std::string& dag) {
  return event(R"({"type":"run-started","t":"2026-01-02T03:04:05.000Z","opts":{"repo":"/r","base":"origin/main","maxParallel":null,"pr":false,"inPlace":false},"dag":)" +
               dag + "}");
}

std::string result(const std::string& id, const std::string& status, const std::string& error,
                   const std::string& t = "2026-01-02T03:04:09.000Z") {
  std::string e = R"({"type":"node-state","t":")" + t + R"(","nodeId":")" + id + R"(","state":"running"})" "\n";
  e += R"({"type":"node-result","t":")" + t + R"(","nodeId":")" + id + R"(","status":")" + status +
       R"(","branch":"w/)" + id + "\"";
  if (!error.empty()) e += R"(,"error":")" + error + "\"";
  return e + "}\n";
}

constexpr char kChain[] =
    R"([{"id":"a","title":"A","dependsOn":[],"verify":true,"retries":1},{"id":"b","title":"B","dependsOn":["a"],"verify":false,"retries":0},{"id":"c","title":"C","dependsOn":["b"],"verify":false,"retries":0}])";

struct Page {
  std::string name;
  std::string events;
  std::vector<std::pair<std::string, std::string>> statuses;  // id, status shown
  std::string runState;
};

std::vector<Page> pages() {
  const std::string finished = event(R"({"type":"run-finished","t":"2026-01-02T03:05:00.000Z","results":[]})");
  return {
      {"finished", started(kChain) + result("a", "done", "") + result("b", "done", "") + result("c", "empty", "") + finished,
       {{"a", "done"}, {"b", "done"}, {"c", "empty"}}, "Run finished"},
      {"failed",
       started(kChain) + result("a", "verify-failed", "command `make test` failed (exit 2):\\n<b>boom</b>") +
           result("b", "skipped", "upstream \\\"a\\\" verify-failed") +
           result("c", "skipped", "upstream \\\"b\\\" did not pass") + finished,
       {{"a", "verify-failed"}, {"b", "skipped"}, {"c", "skipped"}}, "Run finished"},
      {"cancelled",
       started(kChain) + result("a", "failed", "run cancelled") + result("b", "skipped", "run cancelled") +
           result("c", "skipped", "run cancelled") + finished,
       {{"a", "failed"}, {"b", "skipped"}, {"c", "skipped"}}, "Run cancelled"},
      {"in progress", started(kChain) + result("a", "done", "") +
                          event(R"({"type":"node-state","t":"2026-01-02T03:04:10.000Z","nodeId":"b","state":"implementing","attempt":0,"retries":0})"),
       {{"a", "done"}, {"b", "implementing"}, {"c", "pending"}}, "Run still running"},
  };
}

// The browser, or empty when this machine has none (CI installs it and sets
// ZUV_REQUIRE_CHROMIUM, so there a missing browser fails the test).
std::string chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (testutil::Exists(p)) return p;
  return "";
}

TEST(ReportE2E, PagesRenderInARealBrowserWithoutNetworkOrErrors) {
  const std::string browser = chromium();
  if (browser.empty()) {
    if (std::getenv("ZUV_REQUIRE_CHROMIUM")) FAIL() << "chromium is required here but not installed";
    GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
  }
  testutil::TempDir tmp;
  for (const Page& p : pages()) {
    SCOPED_TRACE(p.name);
    testutil::WriteFile(tmp / "events.ndjson", p.events);
    auto r = RunWorker({.args = {"report", "--out", tmp / "report.html", tmp / "events.ndjson"}});
    ASSERT_EQ(r.code, 0) << r.err;

    base::ProcessSpec spec;
    spec.argv = {browser, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--host-resolver-rules=MAP * ~NOTFOUND", "--enable-logging=stderr", "--v=0",
                 "--user-data-dir=" + tmp / "profile", "--dump-dom", "file://" + tmp / "report.html"};
    base::ProcessResult b = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(120)), spec);
    ASSERT_TRUE(b.ok()) << b.err;
    const std::string& dom = b.out;
    for (const auto& [id, status] : p.statuses) {
      EXPECT_NE(dom.find("data-id=\"" + id + "\" data-status=\"" + status + "\""), std::string::npos)
          << id << " " << status;
      EXPECT_NE(dom.find("<article id=\"n-" + id + "\" data-status=\"" + status + "\""), std::string::npos) << id;
    }
    EXPECT_NE(dom.find(p.runState), std::string::npos);
    EXPECT_EQ(dom.find("<b>boom</b>"), std::string::npos);  // agent text stays text
    // The page's own console: nothing logged, nothing refused by its policy.
    EXPECT_EQ(b.err.find(":CONSOLE"), std::string::npos) << b.err;
    EXPECT_EQ(b.err.find("Content Security Policy"), std::string::npos) << b.err;
  }
}

TEST(ReportE2E, ReadsStdinAndWritesStdout) {
  auto r = RunWorker({.args = {"report"}, .stdinData = pages()[0].events});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("<!doctype html>"));
  EXPECT_NE(r.out.find("data-id=\"c\" data-status=\"empty\""), std::string::npos);
}

TEST(ReportE2E, AMissingFileIsFatal) {
  auto r = RunWorker({.args = {"report", "/no/such/events.ndjson"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fatal: open /no/such/events.ndjson: no such file or directory\n");
}

}  // namespace
}  // namespace cmd
