/*
 * These tests pin down how a start request enters the program: bytes on a descriptor become one
 * JSON object, whose options and source are then decoded. Requests are fed through a real pipe, so
 * short reads, end of input and long lines behave as they would on stdin. The option helpers are
 * tested on parsed JSON alone, and only the nesting test carries a request from the pipe through
 * to its decoded source. Error texts are compared whole, so rewording a message means changing the
 * expectation here too.
 */
#include "cmd/bridge.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/config.h"

namespace cmd {
namespace {

using nlohmann::json;

// A descriptor that yields `data` and then the end of input; a writer thread
// feeds the pipe so that inputs larger than its buffer work too.
class InputFd {
 public:
  explicit InputFd(std::string data) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fd_ = fds[0];
    // The thread takes its own copy of the bytes and the write end, so it never touches the
    // object's members and is the one that closes that end.
    writer_ = std::thread([w = fds[1], data = std::move(data)] {
      size_t off = 0;
      while (off < data.size()) {
        // A write to a pipe may take only part of the data, so the loop goes on from the offset
        // reached.
        ssize_t n = write(w, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Without this close, a reader of input that has no line feed would wait forever for the
      // end.
      close(w);
    });
  }
  ~InputFd() {
    // The read end goes first: a writer blocked on a full pipe, because the reader stopped early,
    // is released by this, whereas joining first could hang.
    close(fd_);
    writer_.join();
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
  std::thread writer_;
};

// Blank lines are skipped, and a no-break space (c2 a0) counts as blank. The first other line
// decides alone: bytes after it are ignored, even when it is bad and a good command follows. It
// must hold a single object, with null taken as an empty one.
TEST(ReadFirstCommand, Lines) {
  struct Case {
    std::string input;
    std::string want;  // the request encoded, or the error text
    bool ok;
  } cases[] = {
      {"\n  \r\n   {\"cmd\":\"plan\",\"n\":1}  \r\nnot read", R"({"cmd":"plan","n":1})", true},
      {"{\"cmd\":\"chat\"}", R"({"cmd":"chat"})", true},
      {"null\n", "{}", true},
      {"", "stdin closed before a command", false},
      {"\n\t\n \xc2\xa0\n", "stdin closed before a command", false},
      {"hello there\n{\"cmd\":\"chat\"}\n", "first stdin line was not valid JSON", false},
      {"[1,2]\n", "first stdin line was not valid JSON", false},
      {"\"chat\"\n", "first stdin line was not valid JSON", false},
      {"{\"cmd\":\"chat\"} {}\n", "first stdin line was not valid JSON", false},
  };
  for (const Case& c : cases) {
    InputFd in(c.input);
    auto req = ReadFirstCommand(in.Fd());
    if (c.ok) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(req) << c.input << ": " << req.error().Message();
      EXPECT_EQ(req->dump(), c.want);
    } else {
      ASSERT_FALSE(req) << c.input;
      EXPECT_EQ(req.error().Message(), c.want);
    }
  }
}

TEST(ReadFirstCommand, LineLengthLimit) {
  const size_t max = 64;
  // The wrapping takes 10 characters, 8 before the x's and 2 after, so 53 x's give 63 for a limit
  // of 64.
  std::string fits = "{\"cmd\":\"" + std::string(max - 11, 'x') + "\"}";
  ASSERT_EQ(fits.size(), max - 1);  // with its line feed, exactly the limit
  {
    InputFd in(fits + "\n");
    EXPECT_TRUE(ReadFirstCommand(in.Fd(), max));
  }
  {
    // 64 spaces and the line feed make 65 bytes. The limit applies to a blank line as well, so the
    // valid command below it is not reached.
    InputFd in(std::string(max, ' ') + "\n{}\n");
    auto req = ReadFirstCommand(in.Fd(), max);
    ASSERT_FALSE(req);
    // The text is fixed: it names 16 MiB even though this call passed a limit of 64.
    EXPECT_EQ(req.error().Message(), "stdin line longer than 16 MiB");
  }
}

TEST(ReadFirstCommand, GrowsPastTheFirstBuffer) {
  std::string big(kFirstLineBuffer * 2, 'y');
  InputFd in("{\"prompt\":\"" + big + "\"}\n");
  auto req = ReadFirstCommand(in.Fd());
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ((*req)["prompt"].get<std::string>().size(), big.size());
}

TEST(ReadFirstCommand, ReadErrorIsReported) {
  // A directory can be opened for reading but read() on it fails, which gives a dependable read
  // error. The message still says /dev/stdin, whatever descriptor was passed.
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  auto req = ReadFirstCommand(dir);
  close(dir);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().Message(), "read /dev/stdin: is a directory");
}

TEST(StrOrBoolOr, OnlyTheRightTypeCounts) {
  // An empty string yields the default just as a missing key does, keys are matched by case, and
  // neither 1 nor "true" passes for a boolean.
  json m = json::parse(R"({"s":"x","empty":"","n":1,"b":false,"bs":"true","nul":null})");
  EXPECT_EQ(strOr(&m, "s", "d"), "x");
  EXPECT_EQ(strOr(&m, "empty", "d"), "d");
  EXPECT_EQ(strOr(&m, "n", "d"), "d");
  EXPECT_EQ(strOr(&m, "S", "d"), "d");
  EXPECT_EQ(strOr(nullptr, "s", "d"), "d");
  EXPECT_EQ(boolOr(&m, "b", true), false);
  EXPECT_EQ(boolOr(&m, "bs", false), false);
  EXPECT_EQ(boolOr(&m, "n", false), false);
  EXPECT_EQ(boolOr(&m, "nul", true), true);
  EXPECT_EQ(boolOr(nullptr, "b", true), true);
}

TEST(DesktopOptions, DefaultsAndGivenValues) {
  // A missing repo and an empty one both become the working directory, while a relative one is
  // kept as given.
  const std::string cwd = mustCwd();
  struct Case {
    const char* opts;  // nullptr: no "opts" object
    model::Options want;
  } cases[] = {
      // No base: origin's default branch, settled when the run starts.
      {nullptr, {.Repo = cwd, .Base = "", .BranchPrefix = "brelvin/", .InheritMcp = true}},
      {R"({"repo":"","trust":"true","keepWorktrees":1,"inheritMcp":null,"maxParallel":4,"pr":true,
           "waitForLock":"yes"})",
       {.Repo = cwd, .Base = "", .BranchPrefix = "brelvin/", .InheritMcp = true}},
      {R"({"repo":"rel/dir","base":"up/dev","branchPrefix":"x-","trust":true,
           "keepWorktrees":true,"inheritMcp":false,"waitForLock":true,
           "nodeExec":"srun --quiet {}"})",
       {.Repo = "rel/dir",
        .Base = "up/dev",
        .BranchPrefix = "x-",
        .Trust = true,
        .KeepWorktrees = true,
        .InheritMcp = false,
        .wait_for_lock = true,
        .node_exec = "srun --quiet {}"}},
  };
  for (const Case& c : cases) {
    json o = c.opts ? json::parse(c.opts) : json();
    model::Options got = desktopOptions(c.opts ? &o : nullptr);
    EXPECT_EQ(got.Repo, c.want.Repo);
    EXPECT_EQ(got.Base, c.want.Base);
    EXPECT_EQ(got.BranchPrefix, c.want.BranchPrefix);
    // Fixed expectations, not taken from the case: the second one asks for pr true and maxParallel
    // 4, and neither has an effect.
    EXPECT_EQ(got.PR, false);
    EXPECT_EQ(got.Trust, c.want.Trust);
    EXPECT_EQ(got.KeepWorktrees, c.want.KeepWorktrees);
    EXPECT_EQ(got.MaxParallel, 0);
    EXPECT_EQ(got.InheritMcp, c.want.InheritMcp);
    EXPECT_EQ(got.InPlace, false);
    EXPECT_EQ(got.wait_for_lock, c.want.wait_for_lock);
    EXPECT_EQ(got.node_exec, c.want.node_exec);
  }
}

// The source as text: "goal:...", "dagFile:...", "dagInline:...",
// "unusable:<its error>", or "error:<the decoding error>".
std::string Described(const base::Result<runner::Source>& src) {
  // A decoding error is the failed result itself, whereas an unusable source is a successful
  // result that carries its own error.
  if (!src) return "error:" + src.error().Message();
  struct Describe {
    std::string operator()(const runner::GoalSource& s) { return "goal:" + s.goal; }
    std::string operator()(const runner::DagFileSource& s) { return "dagFile:" + s.path; }
    std::string operator()(const runner::InlineDagSource& s) { return "dagInline:" + s.document; }
    std::string operator()(const runner::UnusableSource& s) {
      return "unusable:" + s.error.Message();
    }
  };
  // The visitor needs an overload for each kind of source, so a new kind does not compile until it
  // is described above.
  return std::visit(Describe{}, *src);
}

// Field names match in any case, but type values do not: "Goal" is unusable. An inline DAG is
// written out again with sorted keys, so 1.50 becomes 1.5, 1e2 becomes 100 and "<" is escaped. A
// dagInline without a value is an empty document, while a goal or dagFile without one is unusable.
TEST(DecodeSource, KindsAndTheirErrors) {
  const std::string missing = "start request missing a valid source { type, value }";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"source":{"type":"dagInline","value":{"z":1.50,"a":[1e2, "<"]}}})",
       R"(dagInline:{"a":[100,"\u003c"],"z":1.5})"},
      {R"({"source":{"type":"dagInline"}})", "dagInline:"},
      {R"({"source":{"Type":"goal","VALUE":"do it"}})", "goal:do it"},
      {R"({"source":{"type":"goal","value":null}})", "goal:"},
      {R"({"source":{"type":"dagFile","value":"jobs/a <b>.json"}})", "dagFile:jobs/a <b>.json"},
      {R"({"source":{"type":"goal"}})",
       "unusable:goal source value must be a string: unexpected end of JSON input"},
      {R"({"source":{"type":"goal","value":5}})",
       "unusable:goal source value must be a string: json: cannot unmarshal number into a string"},
      {R"({"source":{"type":"dagFile"}})",
       "unusable:dagFile source value must be a path string: unexpected end of JSON input"},
      {R"({"source":{"type":"dagFile","value":true}})",
       "unusable:dagFile source value must be a path string: json: cannot unmarshal bool into a "
       "string"},
      {R"({"source":{"type":"Goal","value":"x"}})", "unusable:" + missing},
      {R"({})", "error:" + missing},
      {R"({"source":null})", "error:" + missing},
      {R"({"source":{"type":""}})", "error:" + missing},
      {R"({"source":{"value":"x"}})", "error:" + missing},
      {R"({"source":{"type":5}})",
       R"(error:json: cannot unmarshal number into field "type" of type string)"},
      {R"({"source":"goal"})", "error:json: cannot unmarshal string into a source"},
  };
  for (const auto& [req, want] : cases)
    EXPECT_EQ(Described(DecodeSource(json::parse(req))), want) << req;
}

// Found by fuzzing: a request nested a few thousand levels deep was read,
// then overflowed the stack when its source was copied or the request was
// written again for the agent-runner. Such a line is no command.
TEST(ReadFirstCommand, RefusesARequestNestedTooDeep) {
  // The request and source objects add two levels, so 1001 arrays make 1003. The larger depth
  // checks that refusing the line does not itself exhaust the stack.
  for (size_t depth : {size_t{1001}, size_t{300000}}) {
    std::string value = std::string(depth, '[') + std::string(depth, ']');
    InputFd in("{\"cmd\":\"start\",\"source\":{\"type\":\"dagInline\",\"value\":" + value + "}}\n");
    auto req = ReadFirstCommand(in.Fd());
    ASSERT_FALSE(req) << depth;
    EXPECT_EQ(req.error().Message(), "first stdin line was not valid JSON");
  }
  // 998 arrays and the two objects around them make 1000 levels, which is still accepted and must
  // survive decoding and being written out again.
  std::string value = std::string(998, '[') + std::string(998, ']');
  InputFd in("{\"cmd\":\"start\",\"source\":{\"type\":\"dagInline\",\"value\":" + value + "}}\n");
  auto req = ReadFirstCommand(in.Fd());
  ASSERT_TRUE(req) << req.error().Message();
  auto src = DecodeSource(*req);
  ASSERT_TRUE(src) << src.error().Message();
  EXPECT_EQ(Described(src), "dagInline:" + value);
}

}  // namespace
}  // namespace cmd
