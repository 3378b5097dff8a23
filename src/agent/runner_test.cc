/*
 * Drives a Runner against small Node scripts and checks what it hands back: the lines Forward
 * passes on, and the result, failure details or error that RunAgent builds from such lines. A
 * Fixture supplies the temporary directory, the captured stderr and the Runner itself; canned
 * replies reach the script through a file named in its environment. The tests of trimming, usage
 * parsing, limit formatting, piece cutting and back-end naming call the functions directly and
 * start no process. A Runner keeps pointers into objects of the test, so those must live until its
 * last call has returned.
 */
#include "agent/runner.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/subprocess.h"
#include "base/supervise.h"
#include "testutil/testutil.h"

// POSIX leaves this declaration to the program. The array ends with a null pointer, which is what
// stops the copy loop in Make.
extern char** environ;

namespace agent {
namespace {

// The fake agent-runners these tests drive, one behaviour per script.
const std::string kTestdata = std::string(WORKER_SOURCE_DIR) + "/src/agent/testdata/";

// Must outlive the runners it makes and stay where it is: their Stderr points at err, and their
// reply file lies in tmp. One fixture has one reply file, so a second Replying may be called once
// the first runner has done its work.
struct Fixture {
  testutil::TempDir tmp;
  base::StringOutput err;

  // A runner of testdata/<script>; `vars` (NAME=value) are added to the
  // environment it inherits, which it then gets as a whole.
  Runner Make(const std::string& script, const std::vector<std::string>& vars = {}) {
    Runner r;
    r.Script = kTestdata + script;
    r.Stderr = &err;
    // Without vars, Env stays unset and the child inherits the environment by itself. Once Env is
    // set it replaces the inherited one, so the current entries are copied first; otherwise the
    // child would lose PATH and the rest.
    if (!vars.empty()) {
      std::vector<std::string> env;
      for (char** e = environ; *e; ++e) env.emplace_back(*e);
      // The test's entries go last. A name that environ already holds is then in the list twice,
      // since nothing here removes the older entry.
      env.insert(env.end(), vars.begin(), vars.end());
      r.Env = std::move(env);
    }
    return r;
  }

  // A runner that reads the request, prints `out` verbatim and exits with
  // `code`; `vars` as for Make.
  Runner Replying(const std::string& out, int code = 0, std::vector<std::string> vars = {}) {
    // The reply travels in a file and just its path goes into the environment. Linux caps a single
    // environment string at 128 KiB, which the 300,000-byte line used below would exceed.
    testutil::WriteFile(tmp / "reply", out);
    // vars is a copy, so the caller's list stays as it was. It is never empty from here on, hence
    // Make takes the branch that sets Env.
    vars.push_back("FAKE_REPLY_FILE=" + (tmp / "reply"));
    vars.push_back("FAKE_EXIT=" + std::to_string(code));
    return Make("reply.mjs", vars);
  }
};

// Sends a fixed request and collects the lines. Each view is copied into a string, so the result
// does not depend on how long the runner keeps its buffer. Without st a failure goes unnoticed
// here, and the caller has the lines alone to judge by.
std::vector<std::string> ForwardLines(const Runner& r, const base::Context& ctx,
                                      base::Status* st = nullptr) {
  std::vector<std::string> lines;
  base::Status s = r.Forward(ctx, base::json::Value(base::json::Object{{"cmd", "chat"}}),
                             [&](std::string_view l) { lines.emplace_back(l); });
  if (st) *st = s;
  return lines;
}

// The two ends follow different rules: spaces, tabs, carriage returns and line feeds go from the
// right, but just spaces and tabs from the left. So "\r abc" comes back unchanged, because the
// leading carriage return stops the trim before it reaches the space.
TEST(TrimLineTest, TrimsTrailingControlAndLeadingBlanksOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  \tabc \t\r\n", "abc"},
      {"abc\r\r\n\n", "abc"},
      {"\r abc", "\r abc"},
      {"\nabc", "\nabc"},
      {" a b ", "a b"},
      {" \t \r\n", ""},
      {"", ""},
  };
  // Dumping the input as JSON shows tabs and line ends as escapes, so a failing case can be told
  // from its neighbours.
  for (const auto& c : cases) EXPECT_EQ(trimLine(c.in), c.want) << nlohmann::json(c.in).dump();
}

// Lines that are empty after trimming are not handed on, which drops the four-space line and the
// empty one. The 300,000-byte line must arrive in one piece, and "last" must arrive although no
// line feed follows it.
TEST(ForwardTest, HandsOnTrimmedNonBlankLinesInOrder) {
  Fixture f;
  std::string long_line(300000, 'x');
  Runner r = f.Replying("  first \r\n\t second\t\n    \n\n" + long_line + "\nlast");
  base::Status st;
  auto lines = ForwardLines(r, base::Context::Background(), &st);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", long_line, "last"}));
}

TEST(ForwardTest, SendsOneCompactLineWithSortedKeys) {
  Fixture f;
  Runner r = f.Make("echo_request.mjs");
  base::json::Object req{{"zeta", 1},
                         {"cmd", "plan"},
                         {"opts", base::json::Object{{"repo", "/r"}, {"base", "<main>"}}},
                         {"Message", "hi"}};
  std::vector<std::string> got;
  auto onLine = [&](std::string_view l) {
    got.push_back(*base::json::StringAt(*base::json::Parse(l), "got"));
  };
  ASSERT_TRUE(r.Forward(base::Context::Background(), base::json::Value(req), onLine));
  ASSERT_TRUE(r.Forward(base::Context::Background(),
                        nlohmann::json::parse(R"({"z":true,"a":[1,2.5],"m":{"y":null,"b":"x"}})"),
                        onLine));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "{\"Message\":\"hi\",\"cmd\":\"plan\",\"opts\":{\"base\":\"\\u003cmain\\u003e\","
                     "\"repo\":\"/r\"},\"zeta\":1}\n",
                     "{\"a\":[1,2.5],\"m\":{\"b\":\"x\",\"y\":null},\"z\":true}\n"}));
}

// What the child writes to stderr goes to the runner's Stderr and is not mixed into the error,
// which carries the exit status alone.
TEST(ForwardTest, PassesStderrOnAndReportsExitStatus) {
  Fixture f;
  Runner r = f.Replying("", 3, {"FAKE_STDERR=oops\n"});
  base::Status st;
  ForwardLines(r, base::Context::Background(), &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "exit status 3");
  EXPECT_EQ(f.err.Str(), "oops\n");
}

TEST(ForwardTest, EmptyNodeBinRunsNodeFromPathInOurDirectory) {
  Fixture f;
  Runner r = f.Make("print_cwd.mjs");
  // NodeBin itself stays empty; the fallback is worked out when asked for, so an empty value
  // remains distinguishable from an explicit "node".
  ASSERT_EQ(r.NodeBin, "");
  EXPECT_EQ(r.NodeBinOrDefault(), "node");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The child must start in the directory of the calling process, not in that of its script, so
  // its answer is compared with getcwd.
  EXPECT_EQ(ForwardLines(r, base::Context::Background()), std::vector<std::string>{cwd});
}

TEST(ForwardTest, EnvironmentIsInheritedUnlessGiven) {
  Fixture f;
  Runner r = f.Make("print_env.mjs");
  auto node = base::LookPath("node");
  ASSERT_TRUE(node);
  r.NodeBin = *node;  // nothing to search PATH with in an empty environment
  setenv("AGENT_TEST_INHERITED", "1", 1);

  EXPECT_EQ(ForwardLines(r, base::Context::Background()),
            std::vector<std::string>{R"(["AGENT_TEST_INHERITED","PATH"])"});
  // An Env holding an empty list is not the same as an unset Env: the first gives the child no
  // variables, the second lets it inherit them all.
  r.Env = std::vector<std::string>{};
  EXPECT_EQ(ForwardLines(r, base::Context::Background()), std::vector<std::string>{"[]"});
  // A given list is the whole environment, so neither PATH nor the variable set above may show up
  // next to AGENT_TEST_ONLY.
  r.Env = std::vector<std::string>{"AGENT_TEST_ONLY=x"};
  EXPECT_EQ(ForwardLines(r, base::Context::Background()),
            std::vector<std::string>{R"(["AGENT_TEST_ONLY"])"});
  // setenv changed the environment of the whole test process, which later tests inherit and copy.
  // The ASSERT stands before setenv, so no early return can skip this line.
  unsetenv("AGENT_TEST_INHERITED");
}

// A launch error wraps the reason: the message names program and script and ends with the text of
// the inner error, which Cause() also returns by itself. As the program name has no slash, it is
// looked up in $PATH and the error says so.
TEST(ForwardTest, MissingProgramIsALaunchErrorNamingProgramAndScript) {
  Fixture f;
  Runner r = f.Replying("{}\n");
  r.NodeBin = "no-such-node-program";
  base::Status st;
  EXPECT_TRUE(ForwardLines(r, base::Context::Background(), &st).empty());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to launch agent-runner (no-such-node-program " + r.Script +
                "): exec: \"no-such-node-program\": executable file not found in $PATH");
  ASSERT_NE(st.error().Cause(), nullptr);
  EXPECT_EQ(st.error().Cause()->Message(),
            "exec: \"no-such-node-program\": executable file not found in $PATH");
}

// A context that is cancelled before the call gives a launch failure, whereas cancelling during a
// turn gives "signal: killed". The two messages tell a caller whether a child ever ran.
TEST(ForwardTest, CancelledContextStartsNothing) {
  Fixture f;
  std::string marker = f.tmp / "started";
  Runner r = f.Make("mark_start.mjs", {"FAKE_MARKER=" + marker});
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  base::Status st;
  ForwardLines(r, ctx, &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to launch agent-runner (node " + r.Script + "): context canceled");
  // The error text alone would not prove that no process was started; the absent marker file shows
  // that the script did not run.
  EXPECT_FALSE(testutil::Exists(marker));
}

// Cancelling from inside the line handler makes sure that the child is running and has already
// replied. FAKE_HANG keeps it from ending by itself, so Forward can return in time just because
// the child gets killed.
TEST(ForwardTest, CancellationKillsTheChildMidTurn) {
  Fixture f;
  Runner r = f.Replying("working\n", 0, {"FAKE_HANG=1"});
  base::Context ctx = base::Context::Background().WithCancel();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  base::Status st = r.Forward(ctx, base::json::Value(base::json::Object{}), [&](std::string_view l) {
    lines.emplace_back(l);
    ctx.Cancel();
  });
  // The bound is generous on purpose of a slow machine: it separates a killed child from one that
  // is waited for, and does not measure speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(lines, std::vector<std::string>{"working"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");
}

// cmd, cwd and prompt are sent even when empty; the other fields appear once they are set.
// InheritMcp has three states, and an explicit false must reach the script, so it may not be
// treated like an unset value.
TEST(RunAgentTest, RequestCarriesOnlyTheFieldsThatAreSet) {
  Fixture f;
  Runner r = f.Make("echo_request.mjs");
  AgentRequest bare;
  AgentRequest not_inherited;
  not_inherited.Prompt = "p";
  not_inherited.InheritMcp = false;
  AgentRequest inherited;
  inherited.Cwd = "/w";
  inherited.InheritMcp = true;
  AgentRequest full;
  full.Prompt = "do it";
  full.Cwd = "/w";
  full.Model = "m1";
  full.Label = "n1";
  full.ReadOnly = true;
  full.Trust = true;
  full.Resume = "r1";
  // Usage lists input, output and cached tokens, then the cost. The three unset counts are left
  // out one by one, so this becomes {"costUsd":0.25}.
  full.resume_usage = model::Usage{std::nullopt, std::nullopt, std::nullopt, 0.25};
  full.Stream = "chunk";
  full.McpRoot = "/root";
  full.InheritMcp = false;
  struct Case {
    AgentRequest req;
    std::string want;
  } cases[] = {
      {bare, R"({"cmd":"agent","cwd":"","prompt":""})"},
      {not_inherited, R"({"cmd":"agent","cwd":"","inheritMcp":false,"prompt":"p"})"},
      {inherited, R"({"cmd":"agent","cwd":"/w","inheritMcp":true,"prompt":""})"},
      {full,
       R"({"cmd":"agent","cwd":"/w","inheritMcp":false,"label":"n1","mcpRoot":"/root","model":"m1",)"
       R"("prompt":"do it","readOnly":true,"resume":"r1","resumeUsage":{"costUsd":0.25},"stream":"chunk","trust":true})"},
  };
  for (const auto& c : cases) {
    auto res = r.RunAgent(base::Context::Background(), c.req);
    ASSERT_TRUE(res) << res.error().Message();
    // The script puts the request line it received into the result text, so the comparison covers
    // its final line feed too.
    EXPECT_EQ(res->Text, c.want + "\n");
    EXPECT_EQ(res->SessionID, "s");
  }
}

// The cases fix an order of precedence. An agent-error beats both an earlier result and the exit
// status; a non-zero exit beats a result. A second result replaces the first as a whole, so its
// missing sessionId leaves the session empty instead of keeping "s1". A turn without a result that
// exits with 0 still succeeds, with empty fields.
TEST(RunAgentTest, HandlesReplyLines) {
  struct Case {
    std::string name;
    std::string out;
    int code;
    bool with_output;
    std::string want_err;  // empty: success
    std::string want_text, want_session;
    std::vector<std::string> want_chunks;
  } cases[] = {
      {"trimmed, non-JSON and non-objects skipped",
       "  {\"type\":\"agent-output\",\"chunk\":\"a\"} \r\n"
       "not json\n[1]\n\"s\"\n7\nnull\n{\"type\":5,\"text\":\"x\"}\n{\"type\":\"other\"}\n"
       "\t{\"type\":\"agent-output\",\"chunk\":\"b\"}\n"
       "{\"type\":\"agent-output\",\"chunk\":1}\n"
       "{\"type\":\"agent-result\",\"text\":\"done\",\"sessionId\":\"s1\"}",
       0, true, "", "done", "s1", {"a", "b"}},
      {"agent-error then exit 1", "{\"type\":\"agent-error\",\"message\":\"boom\"}\n", 1, true,
       "boom", "", "", {}},
      {"agent-error then exit 0",
       "{\"type\":\"agent-result\",\"text\":\"t\"}\n{\"type\":\"agent-error\",\"message\":\"boom\"}\n",
       0, true, "boom", "", "", {}},
      {"agent-error without string message clears",
       "{\"type\":\"agent-error\",\"message\":\"boom\"}\n{\"type\":\"agent-error\",\"message\":3}\n"
       "{\"type\":\"agent-result\",\"text\":\"t\"}\n",
       0, true, "", "t", "", {}},
      {"exit 3 after a result", "{\"type\":\"agent-result\",\"text\":\"t\",\"sessionId\":\"s\"}\n", 3,
       true, "exit status 3", "", "", {}},
      {"second result replaces the first",
       "{\"type\":\"agent-result\",\"text\":\"one\",\"sessionId\":\"s1\"}\n"
       "{\"type\":\"agent-result\",\"text\":\"two\"}\n",
       0, true, "", "two", "", {}},
      {"output without a handler is dropped",
       "{\"type\":\"agent-output\",\"chunk\":\"a\"}\n{\"type\":\"agent-result\",\"text\":\"t\"}\n", 0,
       false, "", "t", "", {}},
      {"no result at all", "", 0, true, "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Runner r = f.Replying(c.out, c.code);
    std::vector<std::string> chunks;
    // A null handler is a valid argument: chunks are then dropped and the result is still read.
    OutputFunc onOutput = nullptr;
    if (c.with_output) onOutput = [&](const std::string& s) { chunks.push_back(s); };
    auto res = r.RunAgent(base::Context::Background(), AgentRequest{}, onOutput);
    if (c.want_err.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Text, c.want_text);
      EXPECT_EQ(res->SessionID, c.want_session);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_err);
    }
    EXPECT_EQ(chunks, c.want_chunks);
  }
}

// Each figure is checked separately, so one bad value does not cost the others: with an input
// count of 18446744073709551615, which no signed 64-bit integer can hold, the 7 output tokens
// survive. When no figure is left the whole usage is absent, not a Usage of empty fields. A cost
// of 0 is a figure and is kept.
TEST(HandleAgentLineTest, UsageKeepsOnlyTheFiguresThatAreNumbers) {
  using U = model::Usage;
  const std::nullopt_t no = std::nullopt;
  struct Case {
    std::string usage;  // the "usage" member as written; empty: none
    std::optional<U> want;
  } cases[] = {
      {"", no},
      {R"({"inputTokens":1110,"outputTokens":5,"cachedTokens":1000,"costUsd":0.0125})",
       U{1110, 5, 1000, 0.0125}},
      {R"({"outputTokens":3})", U{no, 3, no, no}},
      {R"({"costUsd":0})", U{no, no, no, 0.0}},
      // Wrong types, signs and fractions are dropped one by one.
      {R"({"inputTokens":"9","outputTokens":-1,"cachedTokens":2.5,"costUsd":-0.1})", no},
      {R"({"inputTokens":18446744073709551615,"outputTokens":7,"costUsd":"1"})", U{no, 7, no, no}},
      {R"({"InputTokens":4})", no},
      {"null", no},
      {"[1,2]", no},
      {"{}", no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    // The line is put together as text, so the numbers reach the parser exactly as written in the
    // table. The third case, for instance, gives
    // {"type":"agent-result","text":"t","usage":{"outputTokens":3}}.
    std::string line = R"({"type":"agent-result","text":"t")";
    if (!c.usage.empty()) line += R"(,"usage":)" + c.usage;
    line += "}";
    AgentReply reply;
    // Starting from a filled usage gives the cases that expect none their meaning: code that
    // merely left the field alone would still show the ones.
    reply.Result.usage = U{1, 1, 1, 1.0};  // a later result replaces an earlier one's
    HandleAgentLine(line, reply, nullptr);
    EXPECT_EQ(reply.Result.usage, c.want);
  }
}

// Activity notes go to their own handler, one bounded line each; without
// one they are text like any other chunk. A failed turn names its session
// and what it used.
TEST(RunAgentTest, ActivityNotesAndTheSessionOfAFailedTurn) {
  Fixture f;
  const std::string long_note(300, 'x');
  // Inside the raw strings, \n and \t are JSON escapes that the parser turns into characters; the
  // plain "\n" pieces between them end the reply lines. The second note therefore holds a real
  // tab, which is kept, and a real line feed, where the note is cut.
  Runner r = f.Replying(
      R"({"type":"agent-output","chunk":"\n[editing a.ts]\n","activity":"editing a.ts"})"
      "\n"
      R"({"type":"agent-output","chunk":"x","activity":"running make\ttest\nrm -rf /"})"
      "\n"
      R"({"type":"agent-output","chunk":"y","activity":")" +
          long_note +
          R"("})"
          "\n"
          R"({"type":"agent-error","message":"boom","sessionId":"s9","kind":"resume-refused",)"
          R"("usage":{"inputTokens":12,"costUsd":0.25}})"
          "\n",
      1);
  std::vector<std::string> notes, chunks;
  // On failure the returned value holds nothing but the error, so session, usage and refusal come
  // back through this separate object.
  TurnFailure failure;
  auto res = r.RunAgent(
      base::Context::Background(), AgentRequest{}, [&](const std::string& c) { chunks.push_back(c); },
      [&](const std::string& n) { notes.push_back(n); }, &failure);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "boom");
  EXPECT_EQ(failure.SessionID, "s9");
  EXPECT_TRUE(failure.resume_refused);
  EXPECT_EQ(failure.usage, (model::Usage{12, std::nullopt, std::nullopt, 0.25}));
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "editing a.ts");
  EXPECT_EQ(notes[1], "running make\ttest");  // one line of it
  EXPECT_EQ(notes[2], std::string(kActivityMax, 'x'));
  // With a note handler present, the chunk on the same line is not delivered as well, or the
  // activity would be reported twice.
  EXPECT_TRUE(chunks.empty());

  // This rewrites the reply file of the same fixture, which is fine because the first turn is
  // over. chunks is still empty from that turn, so it can be used again.
  Runner plain = f.Replying(
      R"({"type":"agent-output","chunk":"\n[editing a.ts]\n","activity":"editing a.ts"})"
      "\n"
      R"({"type":"agent-result","text":"t","sessionId":"s1","sessionUsage":{"costUsd":0.5}})"
      "\n",
      0);
  auto ok = plain.RunAgent(base::Context::Background(), AgentRequest{},
                           [&](const std::string& c) { chunks.push_back(c); });
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(chunks, (std::vector<std::string>{"\n[editing a.ts]\n"}));
  // sessionUsage is stored apart from the usage of the turn.
  EXPECT_EQ(ok->session_usage, (model::Usage{std::nullopt, std::nullopt, std::nullopt, 0.5}));
}

// The mark depends on kind being exactly the string "rate-limit". The message has no say in it,
// and an array that contains the string does not count.
TEST(RunAgentTest, RateLimitErrorsAreMarkedTransient) {
  struct Case {
    std::string out;
    bool transient;
  } cases[] = {
      {R"({"type":"agent-error","message":"You've hit your limit","kind":"rate-limit"})", true},
      {R"({"type":"agent-error","message":"bad key","kind":"auth"})", false},
      {R"({"type":"agent-error","message":"bad key","kind":["rate-limit"]})", false},
      {R"({"type":"agent-error","message":"boom"})", false},
      // The last error is the one reported, with its own kind.
      {R"({"type":"agent-error","message":"429","kind":"rate-limit"})"
       "\n"
       R"({"type":"agent-error","message":"boom"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Fixture f;
    Runner r = f.Replying(c.out + "\n", 1);
    auto res = r.RunAgent(base::Context::Background(), AgentRequest{});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Transient(), c.transient) << res.error().Message();
  }
}

// The reset time comes only with a limit, and only as a plausible epoch.
TEST(RunAgentTest, ALimitHitCarriesTheResetTimeTheRunnerGave) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The nested optional tells three outcomes apart: no limit (outer empty), a limit without a time
  // (inner empty), and a limit with its time. The table spells out the inner type because a bare
  // nullopt would mean the outer one. An unusable resetAt, such as "soon" or -5, drops the time
  // but keeps the limit.
  struct Case {
    std::string out;
    std::optional<std::optional<system_clock::time_point>> want;  // outer: a limit at all
  } cases[] = {
      {R"({"type":"agent-error","message":"limit","kind":"rate-limit","resetAt":1767225600})",
       std::optional<system_clock::time_point>(system_clock::time_point(seconds(1767225600)))},
      {R"({"type":"agent-error","message":"limit","kind":"rate-limit"})",
       std::optional<system_clock::time_point>()},
      {R"({"type":"agent-error","message":"limit","kind":"rate-limit","resetAt":"soon"})",
       std::optional<system_clock::time_point>()},
      {R"({"type":"agent-error","message":"limit","kind":"rate-limit","resetAt":-5})",
       std::optional<system_clock::time_point>()},
      {R"({"type":"agent-error","message":"boom","resetAt":1767225600})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Fixture f;
    Runner r = f.Replying(c.out + "\n", 1);
    TurnFailure failure;
    auto res = r.RunAgent(base::Context::Background(), AgentRequest{}, nullptr, nullptr, &failure);
    ASSERT_FALSE(res);
    const std::optional<LimitHit>& hit = failure.limit;
    // This has to be an ASSERT: it guarantees that c.want has a value before the comparison below
    // dereferences it.
    ASSERT_EQ(hit.has_value(), c.want.has_value());
    if (hit) {
      EXPECT_EQ(hit->reset_at, *c.want);
    }
  }
}

// A program given with a slash is not searched for in $PATH, so the reason is the failed stat of
// that path. RunAgent passes on the launch error of Forward as it is.
TEST(RunAgentTest, LaunchFailureIsReturned) {
  Fixture f;
  Runner r = f.Replying("");
  r.NodeBin = f.tmp / "missing-node";
  auto res = r.RunAgent(base::Context::Background(), AgentRequest{});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "failed to launch agent-runner (" + r.NodeBin + " " + r.Script +
                                       "): exec: \"" + r.NodeBin + "\": stat " + r.NodeBin +
                                       ": no such file or directory");
}

// The worker's own limits end a turn with an error that names them; the
// agent's words do not override it, and a turn that ends in time is not
// touched.
TEST(RunAgentTest, LimitsOfTheWorkerEndTheTurn) {
  // The 300 ms limit may run out before Node has printed anything, so that case leaves the number
  // of chunks open. A limit of zero sets no time limit.
  struct Case {
    std::string name;
    std::string reply;  // printed, then the runner stays when `hang`; empty: an endless line
    bool hang;
    std::chrono::milliseconds limit;
    std::string want_err;
    std::optional<size_t> want_chunks;  // nullopt: depends on how fast the machine is
  } cases[] = {
      {"past the time limit",
       R"({"type":"agent-output","chunk":"working"})"
       "\n"
       R"({"type":"agent-error","message":"not me"})"
       "\n",
       true, std::chrono::milliseconds(300), "agent turn exceeded the 0.3s time limit",
       std::nullopt},
      {"in time",
       R"({"type":"agent-result","text":"ok"})"
       "\n",
       false, std::chrono::minutes(60), "", 0},
      // Twenty MiB without a line feed, then the same again for ever: only
      // the cap ends the turn.
      {"reply line over 16 MiB", "", false, std::chrono::milliseconds(0),
       "agent-runner reply line longer than 16 MiB", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // An empty reply selects the script with the endless line; with FAKE_HANG the runner prints
    // its reply and stays, so that the time limit has something to end.
    Runner r = c.reply.empty() ? f.Make("endless_line.mjs")
               : c.hang        ? f.Replying(c.reply, 0, {"FAKE_HANG=1"})
                               : f.Replying(c.reply);
    r.turn_limit = c.limit;
    size_t chunks = 0;
    auto res = r.RunAgent(base::Context::Background(), AgentRequest{},
                          [&](const std::string&) { ++chunks; });
    if (c.want_err.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->Text, "ok");
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(), c.want_err);
    }
    if (c.want_chunks) {
      EXPECT_EQ(chunks, *c.want_chunks);
    }
  }
}

// A time limit and a cancellable context are both active here, and either one ends the child. The
// error may name the time limit just when that is what ran out, so a cancelled turn keeps the
// plain "signal: killed".
TEST(RunAgentTest, CancellationIsNotTakenForTheTimeLimit) {
  Fixture f;
  Runner r = f.Replying("{}\n", 0, {"FAKE_HANG=1"});
  r.turn_limit = std::chrono::minutes(60);
  base::Context ctx = base::Context::Background().WithCancel();
  base::Status st = r.Forward(ctx, base::json::Value(base::json::Object{}),
                              [&](std::string_view) { ctx.Cancel(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signal: killed");
}

// 90000 ms is one and a half minutes, not a whole number, so it is given as "90s". Fractions of a
// second are written without trailing zeros: 1500 ms becomes "1.5s", not "1.500s".
TEST(FormatLimitTest, MinutesWhenWholeElseSeconds) {
  using std::chrono::milliseconds;
  EXPECT_EQ(FormatLimit(std::chrono::minutes(60)), "60m");
  EXPECT_EQ(FormatLimit(milliseconds(90000)), "90s");
  EXPECT_EQ(FormatLimit(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatLimit(milliseconds(1)), "0.001s");
}

// In "ab€cd" with a maximum of 4, a cut after four bytes would split the three-byte character, so
// it moves back to 2; the next piece takes that character and "c", and "d" is left. With stray
// continuation bytes, moving back past them all would leave an empty piece, so the cut stays at 4.
// An empty chunk gives one empty piece, not none.
TEST(OutputPiecesTest, BoundedAndCutBetweenCharacters) {
  // Some literals in the table are split after a hex escape because a following "c" or "d" would
  // be read as another hex digit.
  struct Case {
    std::string name;
    std::string chunk;
    size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"short", "abc", 4, {"abc"}},
      {"empty", "", 4, {""}},
      {"ascii", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      // "é" is two bytes, "€" three: a cut never falls inside either.
      {"two-byte character at the cut", "abc\xC3\xA9" "d", 4, {"abc", "\xC3\xA9" "d"}},
      {"three-byte character at the cut", "ab\xE2\x82\xAC" "cd", 4, {"ab", "\xE2\x82\xAC" "c", "d"}},
      {"no UTF-8: cut where it falls", "a\x80\x80\x80\x80\x80", 4, {"a\x80\x80\x80", "\x80\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (std::string_view p : OutputPieces(c.chunk, c.max)) got.emplace_back(p);
    EXPECT_EQ(got, c.want);
  }
}

TEST(RunAgentTest, LongOutputChunksArriveInBoundedPieces) {
  Fixture f;
  // 200,000 bytes of three-byte characters, so the 64 KiB cuts need moving.
  std::string want;
  // This makes 66,666 characters, or 199,998 bytes. As 65,536 is not a multiple of 3, each full
  // piece ends at 65,535 bytes; three of them hold 196,605 bytes and the fourth the remaining
  // 3,393.
  for (int i = 0; i < 200000 / 3; ++i) want += "\xE2\x82\xAC";
  Runner r = f.Replying(nlohmann::json{{"type", "agent-output"}, {"chunk", want}}.dump() + "\n");
  std::string whole;
  size_t pieces = 0, largest = 0;
  auto res = r.RunAgent(base::Context::Background(), AgentRequest{}, [&](const std::string& s) {
    whole += s;
    ++pieces;
    largest = std::max(largest, s.size());
  });
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(pieces, 4u);
  EXPECT_LE(largest, kOutputPieceMax);
  // Joining the pieces must give back the input, which rules out lost, repeated or reordered bytes
  // at the cuts.
  EXPECT_EQ(whole, want);
}

// A secret that straddles the 64 KiB cut is masked before the cut: cut first,
// its halves would go out in two pieces that no later masking recognises.
TEST(RunAgentTest, LongOutputIsMaskedBeforeItIsCut) {
  Fixture f;
  const std::string secret = "sk-live-0123456789abcdef";
  // The secret is 24 bytes long and starts 10 bytes before the limit, so a cut of the unmasked
  // text would fall between its tenth and eleventh byte.
  const std::string text =
      std::string(kOutputPieceMax - 10, 'a') + secret + std::string(70000, 'b');
  // The runner gets a pointer to this object, so it has to stay alive until RunAgent has returned.
  base::Redactor secrets({secret});
  Runner r = f.Replying(nlohmann::json{{"type", "agent-output"}, {"chunk", text}}.dump() + "\n");
  r.secrets = &secrets;
  std::vector<std::string> pieces;
  auto res = r.RunAgent(base::Context::Background(), AgentRequest{},
                        [&](const std::string& s) { pieces.push_back(s); });
  ASSERT_TRUE(res) << res.error().Message();
  std::string whole;
  for (const std::string& p : pieces) {
    EXPECT_LE(p.size(), kOutputPieceMax);
    // The two fragments searched for are the halves that a cut before masking would produce.
    EXPECT_EQ(p.find("sk-live-01"), std::string::npos);
    EXPECT_EQ(p.find("23456789abcdef"), std::string::npos);
    whole += p;
  }
  // Masked, the text has 65,526 + 3 + 70,000 = 135,529 bytes: two full pieces of 65,536 and a rest
  // of 4,457.
  EXPECT_EQ(pieces.size(), 3u);
  EXPECT_EQ(whole, std::string(kOutputPieceMax - 10, 'a') + "***" + std::string(70000, 'b'));
}

// What a prompt-injected agent might leave running: a detached child that
// unref()s itself and one started through setsid, both rewriting a file
// (testdata/leave_children.mjs). When the turn has ended, both are gone.
TEST(RunAgentTest, NothingTheTurnStartedOutlivesIt) {
  // Turns started after this call run under the worker binary's supervise mode, which this test
  // relies on to end processes that have left the child's own session.
  base::SetSupervisor({WORKER_BIN, "__supervise"});
  Fixture f;
  const std::string pids = f.tmp / "pids", marker = f.tmp / "verdict.json";
  Runner r = f.Make("leave_children.mjs", {"FAKE_PIDS=" + pids, "FAKE_MARKER=" + marker});
  auto res = r.RunAgent(base::Context::Background(), AgentRequest{});
  // Cleared right after the turn and before the first ASSERT, so that a failure here cannot leave
  // the supervisor set for later tests.
  base::SetSupervisor({});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->Text, "done");
  std::string listed = testutil::ReadFile(pids);
  std::istringstream in(listed);
  int n = 0;
  for (int pid; in >> pid; ++n) {
    // Signal 0 delivers nothing and merely checks that the process exists; ESRCH means there is
    // none. A process that has exited but has not been reaped still counts as existing, so this
    // asks for more than a kill.
    EXPECT_TRUE(kill(pid, 0) == -1 && errno == ESRCH) << pid;
    // A survivor is killed here, so that a failing test does not leave it running.
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
  }
  // Without this count, an empty list of process ids would pass, as the loop would have checked
  // nothing.
  EXPECT_EQ(n, 2);
  // With both gone, the file stays as it was left.
  testutil::WriteFile(marker, "{\"pass\":false}\n");
  EXPECT_EQ(testutil::ReadFile(marker), "{\"pass\":false}\n");
}

// The log names what really runs a turn: the back-end the project's own
// agent-runner will pick, or a script of the user's own by its name.
TEST(DescribeTest, NamesTheBackEndOrTheScript) {
  const std::string own = std::string(WORKER_SOURCE_DIR) + "/agent-runner/index.mjs";
  // An empty list, unlike an unset Env, keeps a ZUV_AGENT_BACKEND of the machine running the tests
  // out of these cases.
  const std::vector<std::string> no_env;
  struct Case {
    std::string script;
    std::optional<std::vector<std::string>> env;
    std::string model;
    std::string want;
  } cases[] = {
      {own, no_env, "codex:gpt-5", "the codex CLI (model gpt-5)"},
      {own, no_env, "claude-sonnet-4-5", "the claude CLI (model claude-sonnet-4-5)"},
      {own, std::vector<std::string>{"ZUV_AGENT_BACKEND=gemini"}, "gemini-2.5-pro",
       "the gemini CLI (model gemini-2.5-pro)"},
      {own, std::vector<std::string>{"ZUV_AGENT_BACKEND=gemini"}, "claude:opus",
       "the claude CLI (model opus)"},
      // A colon of the model's own is no back-end.
      {own, no_env, "llama3:8b", "the claude CLI (model llama3:8b)"},
      {own, no_env, "index:x", "the claude CLI (model index:x)"},
      {own, no_env, "", "the claude CLI (its default model)"},
      {std::string(WORKER_SOURCE_DIR) + "/examples/scripted-runner/index.mjs", no_env, "m",
       "scripted-runner/index.mjs (model m)"},
      {"/x/testdata/label_agent.mjs", no_env, "codex:gpt-5", "label_agent.mjs (model codex:gpt-5)"},
  };
  for (const Case& c : cases) {
    Runner r;
    r.Script = c.script;
    r.Env = c.env;
    EXPECT_EQ(r.Describe(c.model), c.want) << c.script << " " << c.model;
  }
}

// Limits are the account's: turns are grouped by the back-end that runs
// them, and only back-ends known to report a cost are said to.
TEST(DescribeTest, BackEndAndWhetherItReportsCost) {
  const std::string own = std::string(WORKER_SOURCE_DIR) + "/agent-runner/index.mjs";
  struct Case {
    std::string script;
    std::optional<std::vector<std::string>> env;
    std::string model;
    std::string backend;
    // Three answers are possible: true, false, and nullopt when it is not known, as with a script
    // that is not the project's own. Callers must not read nullopt as false.
    std::optional<bool> cost;
  } cases[] = {
      {own, std::nullopt, "codex:gpt-5", "codex", false},
      {own, std::nullopt, "gemini:", "gemini", false},
      {own, std::nullopt, "opus", "claude", true},
      {own, std::vector<std::string>{"ZUV_AGENT_BACKEND=codex"}, "gpt-5", "codex", false},
      {own, std::nullopt, "llama3:8b", "claude", true},
      {"/x/fake.mjs", std::nullopt, "acme:m1", "acme", std::nullopt},
      {"/x/fake.mjs", std::nullopt, "m1", "claude", std::nullopt},
  };
  for (const Case& c : cases) {
    Runner r;
    r.Script = c.script;
    r.Env = c.env;
    EXPECT_EQ(r.Backend(c.model), c.backend) << c.script << " " << c.model;
    EXPECT_EQ(r.ReportsCost(c.model), c.cost) << c.script << " " << c.model;
  }
}

}  // namespace
}  // namespace agent
