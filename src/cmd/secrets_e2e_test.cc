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

// Forwarded bridge commands: the runner's lines, JSON or not, its standard
// error and the bridge's own error line.
TEST(SecretsE2E, MaskedInForwardedLines) {
  testutil::TempDir tmp;
  auto r = RunWorker({.stdinData = "{\"cmd\":\"chat\"}\n", .cwd = tmp.path(), .env = SecretEnv()});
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
