// Bridge mode through the built binary: error lines and pass-through.
#include <string>

#include <gtest/gtest.h>

#include "cmd/e2e_support.h"
#include "testutil/testutil.h"

namespace cmd {
namespace {

using e2e::RunWorker;
using e2e::StampsOut;

// `message_json` is JSON text with its own quotes, so cases can spell out escapes. The "T" stands
// where StampsOut leaves the time stamp, and the keys are in alphabetical order, as the worker
// writes them.
std::string RunError(const std::string& message_json) {
  return R"({"message":)" + message_json + R"(,"t":"T","type":"run-error"})" + "\n";
}

TEST(BridgeE2E, ErrorLines) {
  testutil::TempDir tmp;
  struct Case {
    std::string input;
    std::string line;
    bool with_script = true;
  } cases[] = {
      {"", RunError(R"("stdin closed before a command")")},
      {"\n\n   \n", RunError(R"("stdin closed before a command")")},
      {"hello there\n", RunError(R"("first stdin line was not valid JSON")")},
      {"null\n", RunError(R"("unknown cmd \"\"")")},
      {"{\"opts\":{}}\n", RunError(R"("unknown cmd \"\"")")},
      {"{\"cmd\":5}\n", RunError(R"("unknown cmd \"\"")")},
      {"{\"cmd\":\"START\"}\n", RunError(R"("unknown cmd \"START\"")")},
      {"{\"cmd\":\"start\"}\n", RunError(R"("start request missing a valid source { type, value }")")},
      {R"({"cmd":"start","source":{"type":"","value":"x"}})",
       RunError(R"("start request missing a valid source { type, value }")")},
      {R"({"cmd":"start","source":{"type":7}})",
       RunError(R"("start request missing a valid source { type, value }")")},
      // Only an explicit null is the empty goal; a value that is not there
      // never reaches the planner or the file system.
      {R"({"cmd":"start","source":{"type":"goal"}})",
       RunError(R"("goal source value must be a string: unexpected end of JSON input")")},
      {R"({"cmd":"start","source":{"type":"dagFile"}})",
       RunError(R"("dagFile source value must be a path string: unexpected end of JSON input")")},
      {R"({"cmd":"start","source":{"type":"goal","value":"x"}})",
       RunError(R"("could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner")"),
       false},
      {R"({"cmd":"title"})",
       R"({"message":"could not locate agent-runner/index.mjs — set ZUV_AGENT_RUNNER or pass --agent-runner","t":"T","type":"title-error"})"
       "\n",
       false},
  };
  // Each case gets a worker of its own, since bridge mode handles one command and exits.
  for (const Case& c : cases) {
    e2e::WorkerCall call{.stdin_data = c.input, .cwd = tmp.path()};
    // missing.mjs is never created: naming it is enough to get past the script lookup, so the goal
    // and dagFile cases reach their own errors. The cases without it expect the lookup itself to
    // fail.
    if (c.with_script)
      call.env["ZUV_AGENT_RUNNER"] = tmp / "missing.mjs";
    else call.program = e2e::LoneWorker();
    auto r = RunWorker(call);
    EXPECT_EQ(r.code, 1) << c.input;
    EXPECT_EQ(StampsOut(r.out), c.line) << c.input;
  }
}

// Echoes the request line it received, then does what the request asks.
const std::string kFakeAgentRunner =
    std::string(WORKER_SOURCE_DIR) + "/src/cmd/testdata/echo_request_agent.mjs";

class ForwardE2E : public ::testing::Test {
 protected:
  // A copy where searching upward from the test's folders finds it.
  void SetUp() override {
    // The copy sits directly under `tmp_`, so a worker started in deep/er below it has to climb
    // two levels.
    testutil::WriteFile(tmp_ / "agent-runner/index.mjs", testutil::ReadFile(kFakeAgentRunner));
  }
  testutil::TempDir tmp_;
};

TEST_F(ForwardE2E, LinesPassThroughTrimmed) {
  // Written only so that deep/er exists and can be the working directory.
  testutil::WriteFile(tmp_ / "deep/er/.keep", "");
  auto r = RunWorker({
      .stdin_data = R"({"cmd":"plan", "n": 1.50, "big": 1e3, "b": {"z": 1, "a": "<&>"},)"
                    R"( "say": ["{\"type\":\"plan-error\",\"message\":\"no\"}"]})"
                    "\n",
      .cwd = tmp_ / "deep/er",  // the script is found by searching upward
  });
  // A plan-error line printed by the script is passed on like any other and does not change the
  // exit status.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"type":"got","raw":"{\"b\":{\"a\":\"\\u003c\\u0026\\u003e\",\"z\":1},)"
            R"(\"big\":1000,\"cmd\":\"plan\",\"n\":1.5,)"
            R"(\"say\":[\"{\\\"type\\\":\\\"plan-error\\\",\\\"message\\\":\\\"no\\\"}\"]}"})"
            "\n"
            R"({"type":"plan-error","message":"no"})"
            "\n");
}

// Starting in "/" keeps the upward search from finding the copy in `tmp_`, so the script must come
// from ZUV_AGENT_RUNNER. The script's status 3 appears only in the message; the worker itself
// exits with 1.
TEST_F(ForwardE2E, FailureAddsOneErrorLine) {
  auto r = RunWorker({
      .stdin_data = R"({"cmd":"chat","say":["one","  two  "],"exit":3,"complain":"boom"})",
      .cwd = "/",
      .env = {{"ZUV_AGENT_RUNNER", tmp_ / "agent-runner/index.mjs"}},
  });
  EXPECT_EQ(r.code, 1);
  std::string out = StampsOut(r.out);
  ASSERT_NE(out.find('\n'), std::string::npos);
  // The first line echoes the request and is skipped. "  two  " arrives as "two", and the error
  // line comes after all the script's own output.
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "one\ntwo\n"
            R"({"message":"exit status 3","t":"T","type":"chat-error"})"
            "\n");
  // The script's stderr comes through with nothing added.
  EXPECT_EQ(r.err, "boom\n");
}

// The script is found here, but ZUV_NODE names a file that was never written, so the launch fails.
TEST_F(ForwardE2E, NodeThatCannotStart) {
  auto r = RunWorker({
      .stdin_data = R"({"cmd":"title"})",
      .cwd = tmp_.path(),
      .env = {{"ZUV_NODE", tmp_ / "no-node"}},
  });
  EXPECT_EQ(r.code, 1);
  // Only the start and end of the line are compared, leaving the details of the failure in between
  // open.
  EXPECT_TRUE(StampsOut(r.out).starts_with(R"({"message":"failed to launch agent-runner ()"))
      << r.out;
  EXPECT_TRUE(StampsOut(r.out).ends_with(R"(","t":"T","type":"title-error"})"
                                         "\n"))
      << r.out;
}

}  // namespace
}  // namespace cmd
