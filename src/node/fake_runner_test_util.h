// Test-only: a fake agent-runner driven by directives in the prompts it is
// sent, a sink that records events, and helpers to read what a node logged.
//
// Directive lines, anywhere in a prompt: "VERB args", or "@N VERB args" for
// the N-th turn of a label only (turns are counted per label, from 1).
// Every turn: FAIL <message> (an agent error), SLEEP <ms>, USAGE <json> (the
// "usage" of the turn's agent-result, or of its error), LIMIT <s> (the account hits a usage
// limit that lifts in <s> seconds, rounded up to a whole second: this turn
// and every turn of any label until then are refused with its reset time),
// SESSIONUSAGE <json> (its "sessionUsage"), ACT <note> (an activity note),
// FORGET (the session cannot be resumed). A turn that resumes a session follows the directives of every
// prompt the session was sent; an unknown session is refused. Implementing
// turns: WRITE <path> <text> (text plus a line feed, under "cwd"), DELETE
// <path>, SAY <chunk>, SH <command>. Read-only (reviewer) turns: VERDICT <raw
// text> written to the verdict path the prompt names, REVIEWSH <command>. A
// command runs with sh in "cwd", as an agent's shell tool would; its failure
// is the turn's error. Each request is appended as a JSON line to a
// log, and the runner's pid written to a file.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/runner.h"
#include "base/json.h"
#include "base/output.h"
#include "base/strings.h"
#include "events/sink.h"
#include "model/model.h"
#include "node/executor.h"
#include "testutil/testutil.h"

extern char** environ;

namespace node::testing {

// The fake runner's script, kept beside this header (testdata/fake_runner.mjs).
inline const std::string kFakeRunnerScript =
    std::string(WORKER_SOURCE_DIR) + "/src/node/testdata/fake_runner.mjs";

// The fake runner in a folder of its own, with its request log.
struct FakeRunner {
  testutil::TempDir dir;
  std::string log = dir / "requests.jsonl";
  std::string pid_file = dir / "runner.pid";
  agent::Runner runner;
  base::StringOutput err;

  FakeRunner() {
    std::string state = dir / "state";
    testutil::Sh(dir.path(), "mkdir -p state && : > requests.jsonl");
    runner.Script = kFakeRunnerScript;
    runner.Stderr = &err;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("FAKE_LOG=" + log);
    env.push_back("FAKE_STATE=" + state);
    env.push_back("FAKE_PID_FILE=" + pid_file);
    runner.Env = std::move(env);
  }

  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : base::Split(testutil::ReadFile(log), '\n'))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

// Keeps every event as its compact JSON line.
class RecordingSink : public events::Sink {
 public:
  void Emit(events::Event& evt) override {
    std::string line = base::json::Encode(base::json::Value(evt));
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // The events whose "type" is `type`, in order.
  std::vector<std::string> OfType(std::string_view type) const {
    std::string needle = "\"type\":\"" + std::string(type) + "\"";
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Whether `chattr +i` works in `dir`: it needs root and a file system that
// keeps the flag.
inline bool CanMakeImmutable(const std::string& dir) {
  return testutil::ShStatus(dir, "touch .probe && chattr +i .probe 2>/dev/null && "
                                 "chattr -i .probe && rm .probe") == 0;
}

// The logged lines without their time of day, which is checked for form.
inline std::vector<std::string> LogMessages(const std::string& text) {
  auto stamped = [](std::string_view l) {
    if (l.size() < 10) return false;
    for (size_t i = 0; i < 8; ++i)
      if ((i % 3 == 2) != (l[i] == ':') || (i % 3 != 2 && (l[i] < '0' || l[i] > '9'))) return false;
    return l.substr(8, 2) == " [";
  };
  std::vector<std::string> out;
  for (const std::string& line : base::Split(text, '\n')) {
    if (line.empty()) continue;
    EXPECT_TRUE(stamped(line)) << line;
    out.push_back(line.substr(9));
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return out;
}

// What a node test starts from: an executor whose agents are the fake
// runner, with the models the expected log lines name, its log and events
// kept, and options for a run from origin/main with branches under "zuv/".
struct ExecutorRig {
  FakeRunner fake;
  base::StringOutput log;
  RecordingSink sink;
  Executor ex;
  model::Options opts;

  ExecutorRig() {
    ex.Runner = &fake.runner;
    ex.ModelWorker = "work-model";
    ex.ModelReviewer = "review-model";
    ex.Log = &log;
    opts.Base = "origin/main";
    opts.BranchPrefix = "zuv/";
  }
  std::vector<std::string> Log() { return LogMessages(log.Str()); }
};

// A `gh` on PATH that records its arguments (NUL-separated, one call per
// file) and prints a pull request's address.
struct FakeGh {
  testutil::TempDir dir;
  std::unique_ptr<testutil::PrependPath> path;

  explicit FakeGh(std::string_view url = "https://example.test/pull/7") {
    testutil::WriteFile(dir / "bin/gh",
                        "#!/bin/sh\n"
                        "n=$(ls " + testutil::ShellQuote(dir / "calls") + " | wc -l)\n"
                        "printf '%s\\0' \"$@\" > " + testutil::ShellQuote(dir / "calls") +
                            "/$n\n"
                        "echo " + testutil::ShellQuote(url) + "\n",
                        0755);
    testutil::Sh(dir.path(), "mkdir -p calls");
    path = std::make_unique<testutil::PrependPath>(dir / "bin");
  }

  // The argument lists of every call, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; testutil::Exists(dir / ("calls/" + std::to_string(i))); ++i) {
      std::string raw = testutil::ReadFile(dir / ("calls/" + std::to_string(i)));
      std::vector<std::string> args = base::Split(raw, '\0');
      if (!args.empty() && args.back().empty()) args.pop_back();
      out.push_back(std::move(args));
    }
    return out;
  }
};

}  // namespace node::testing
