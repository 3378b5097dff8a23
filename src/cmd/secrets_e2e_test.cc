// Secrets of the environment never reach what the worker writes out, through
// the built binary with an agent-runner and a gate that print them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;

const std::string kScript = std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/secrets-runner.mjs";
constexpr char kApiKey[] = "sk-ant-api03-e2eSecretKeyValue_0123456789";
constexpr char kGhToken[] = "ghp_e2eTokenValue9876543210";
constexpr char kMirrorPassword[] = "hunter2-mirror";
constexpr char kHookPassword[] = "s3cret-in-url";

std::map<std::string, std::optional<std::string>> SecretEnv() {
  return {{"ZUV_AGENT_RUNNER", kScript},
          {"ANTHROPIC_API_KEY", kApiKey},
          {"GH_TOKEN", kGhToken},
          {"DEPLOY_HOOK", std::string("https://deploy:") + kHookPassword + "@ci.example.com/hook"}};
}

void ExpectNoSecret(const std::string& text, const char* stream) {
  for (const char* secret : {kApiKey, kGhToken, kMirrorPassword, kHookPassword})
    EXPECT_EQ(text.find(secret), std::string::npos) << stream << " shows " << secret << ":\n" << text;
}

// The gate prints the whole environment and the remotes and fails, so its
// output lands in the node's result, in run-finished and, as feedback, in
// the retry's prompt; the agent prints the key in its output and, split
// over two writes, on its standard error.
TEST(SecretsE2E, MaskedOnStdoutAndStderrButNotInTheAgentsFeedback) {
  testutil::GitFixture git;
  testutil::Sh(git.repo, "git remote set-url origin " + testutil::ShellQuote(git.origin));
  testutil::Sh(git.repo, std::string("git remote add mirror https://builder:") + kMirrorPassword +
                             "@git.example.com/shop.git");
  testutil::WriteFile(git.tmp / "dag.json", R"({"nodes":[{"id":"a","prompt":"make a","retries":1,
      "verify":{"command":"env; git remote -v; exit 1"}}]})");
  const std::string prompts = git.tmp / "prompts.log";
  auto env = SecretEnv();
  env["PROMPT_LOG"] = prompts;
  auto r = RunWorker({.args = {"run", "--no-pr", "--dag", "../dag.json"}, .cwd = git.repo, .env = env});
  EXPECT_EQ(r.code, 0) << r.err;
  ExpectNoSecret(r.out, "stdout");
  ExpectNoSecret(r.err, "stderr");
  EXPECT_NE(r.out.find("\"status\":\"verify-failed\""), std::string::npos) << r.out;
  for (const std::string& shown :
       {std::string("ANTHROPIC_API_KEY=***"), std::string("GH_TOKEN=***"),
        std::string("https://builder:***@git.example.com"), std::string("I see *** \\u0026 ***")})
    EXPECT_NE(r.out.find(shown), std::string::npos) << shown << " not in\n" << r.out;
  EXPECT_NE(r.err.find("runner: key *** token ***\n"), std::string::npos) << r.err;
  // The agent runs in the same environment: its feedback keeps the values.
  std::string given = testutil::ReadFile(prompts);
  EXPECT_NE(given.find(std::string("ANTHROPIC_API_KEY=") + kApiKey), std::string::npos) << given;
}

// What the worker keeps on disk is masked as its output is: the journal
// records the failed gate's feedback; a chunk of agent output cut at 64 KiB
// right through the key is masked before the cut, so neither half shows;
// a variable named as a personal access token is a secret too.
TEST(SecretsE2E, MaskedInTheJournalAndAcrossTheOutputCut) {
  testutil::GitFixture git;
  testutil::WriteFile(git.tmp / "dag.json", R"({"nodes":[{"id":"a","prompt":"make a",
      "verify":{"command":"echo \"pat $GITHUB_PAT key $ANTHROPIC_API_KEY\"; exit 1"}}]})");
  const std::string pat = "github_pat_11AAe2eTokenOfAPerson";
  auto env = SecretEnv();
  env["STRADDLE"] = "1";
  env["GITHUB_PAT"] = pat;
  auto r = RunWorker({.args = {"run", "--no-pr", "--dag", "../dag.json"}, .cwd = git.repo, .env = env});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string key = kApiKey;
  const std::string journal = testutil::ReadFile(git.repo + "/.git/zuv/journal.json");
  for (const auto& [text, what] : {std::pair{r.out, "stdout"}, std::pair{r.err, "stderr"},
                                   std::pair{journal, "journal"}}) {
    ExpectNoSecret(text, what);
    for (const std::string& part : {key.substr(0, key.size() / 2), key.substr(key.size() / 2), pat})
      EXPECT_EQ(text.find(part), std::string::npos) << what << " shows " << part;
  }
  EXPECT_NE(r.out.find(std::string(65536 - key.size() / 2, 'a') + "***b"), std::string::npos);
  EXPECT_NE(journal.find("\"error\": \"command `echo \\\"pat $GITHUB_PAT key $ANTHROPIC_API_KEY"
                         "\\\"; exit 1` failed (exit 1): pat *** key ***"),
            std::string::npos)
      << journal;
}

// The report page is masked too: an event stream kept from elsewhere may
// hold secrets in the clear, a key split over two pieces of output among
// them.
TEST(SecretsE2E, MaskedInTheReportPage) {
  testutil::TempDir tmp;
  const std::string key = kApiKey;
  const std::string half1 = key.substr(0, key.size() / 2), half2 = key.substr(key.size() / 2);
  testutil::WriteFile(
      tmp / "events.ndjson",
      R"({"type":"run-started","t":"2026-01-02T03:04:05.000Z","dag":[{"id":"a","title":"use )" +
          key + R"("}]}
{"type":"node-output","nodeId":"a","stream":"assistant","chunk":"the key is )" + half1 + R"("}
{"type":"node-output","nodeId":"a","stream":"assistant","chunk":")" + half2 + R"(, see"}
{"type":"node-result","nodeId":"a","status":"verify-failed","error":"gate said )" + key + R"("}
)");
  auto r = RunWorker({.args = {"report", "--out", tmp / "page.html", tmp / "events.ndjson"},
                      .env = SecretEnv()});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string page = testutil::ReadFile(tmp / "page.html");
  for (const std::string& part : {half1, half2})
    EXPECT_EQ(page.find(part), std::string::npos) << "the page shows " << part;
  for (const char* shown : {"use ***", "the key is ***, see", "gate said ***"})
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
}

// Forwarded bridge commands: the runner's lines, JSON or not, its standard
// error and the bridge's own error line.
TEST(SecretsE2E, MaskedInForwardedLines) {
  testutil::TempDir tmp;
  auto r = RunWorker({.stdin_data = "{\"cmd\":\"chat\"}\n", .cwd = tmp.path(), .env = SecretEnv()});
  EXPECT_EQ(r.code, 1);
  ExpectNoSecret(r.out, "stdout");
  ExpectNoSecret(r.err, "stderr");
  std::string out = e2e::StampsOut(r.out);
  EXPECT_EQ(out,
            "{\"type\":\"chat-reply\",\"text\":\"key=***\"}\n"
            "plain words with ***\n"
            "{\"message\":\"exit status 3\",\"t\":\"T\",\"type\":\"chat-error\"}\n");
  EXPECT_EQ(r.err, "runner: key *** token ***\n");
}

}  // namespace
}  // namespace cmd
