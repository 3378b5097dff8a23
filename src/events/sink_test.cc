#include "events/sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "events/catalog.h"

namespace events {
namespace {

using namespace std::chrono;

// "YYYY-MM-DDTHH:MM:SS.mmmZ": digits everywhere but at the separators.
bool HasStampForm(std::string_view s) {
  constexpr std::string_view kForm = "0000-00-00T00:00:00.000Z";
  if (s.size() != kForm.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (kForm[i] == '0' ? !digit : s[i] != kForm[i]) return false;
  }
  return true;
}

// Keeps every Write call as it came, with no lock of its own: the writer's
// lock alone must keep concurrent calls apart.
struct CallRecorder : base::Output {
  std::vector<std::string> calls;
  void Write(std::string_view bytes) override { calls.emplace_back(bytes); }
};

TEST(Writer, AddsStampToTheCallersMapAndWritesOneLine) {
  CallRecorder out;
  Writer w(out);
  Event evt = RunError("boom");
  w.Emit(evt);
  ASSERT_TRUE(evt.contains("t"));
  const std::string* t = evt.at("t").AsString();
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(HasStampForm(*t)) << *t;
  ASSERT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(out.calls[0], R"({"message":"boom","t":")" + *t + "\",\"type\":\"run-error\"}\n");
}

TEST(Writer, KeepsAPresentStampWhateverItsValue) {
  CallRecorder out;
  Writer w(out);
  for (base::json::Value t : {base::json::Value("x"), base::json::Value(nullptr),
                              base::json::Value(int64_t{7})}) {
    Event evt = RunError("m");
    evt.emplace("t", t);
    w.Emit(evt);
  }
  EXPECT_EQ(out.calls, (std::vector<std::string>{
                           "{\"message\":\"m\",\"t\":\"x\",\"type\":\"run-error\"}\n",
                           "{\"message\":\"m\",\"t\":null,\"type\":\"run-error\"}\n",
                           "{\"message\":\"m\",\"t\":7,\"type\":\"run-error\"}\n",
                       }));
}

TEST(Writer, SortsKeysWhateverTheFillingOrder) {
  CallRecorder out;
  Writer w(out);
  Event a, b;
  a.emplace("type", "x");
  a.emplace("b", 1);
  a.emplace("a", base::json::Object{{"z", 1}, {"Z", 2}, {"é", 3}});
  a.emplace("t", "s");
  b.emplace("t", "s");
  b.emplace("a", base::json::Object{{"é", 3}, {"Z", 2}, {"z", 1}});
  b.emplace("b", 1);
  b.emplace("type", "x");
  w.Emit(a);
  w.Emit(b);
  ASSERT_EQ(out.calls.size(), 2u);
  EXPECT_EQ(out.calls[0], "{\"a\":{\"Z\":2,\"z\":1,\"é\":3},\"b\":1,\"t\":\"s\",\"type\":\"x\"}\n");
  EXPECT_EQ(out.calls[1], out.calls[0]);
}

TEST(Writer, EscapesTextSoEveryEventStaysOnOneLine) {
  struct Case {
    std::string chunk;
    std::string encoded;
  };
  std::vector<Case> cases = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\nnext\r\ttab", R"("line\nnext\r\ttab")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"sep\u2028par\u2029", R"("sep\u2028par\u2029")"},
      {"bad\xff\xc3(end", R"("bad\ufffd\ufffd(end")"},
      {"ünï→", "\"ünï→\""},
  };
  for (const Case& c : cases) {
    CallRecorder out;
    Writer w(out);
    Event evt = NodeOutput("n", "assistant", c.chunk);
    evt.emplace("t", "s");
    w.Emit(evt);
    ASSERT_EQ(out.calls.size(), 1u);
    EXPECT_EQ(out.calls[0], "{\"chunk\":" + c.encoded +
                                ",\"nodeId\":\"n\",\"stream\":\"assistant\",\"t\":\"s\","
                                "\"type\":\"node-output\"}\n");
  }
}

TEST(Writer, EscapedTextDecodesToTheOriginal) {
  CallRecorder out;
  Writer w(out);
  const std::string chunk = "<div>&amp;</div>\nline two\u2028";
  Event evt = NodeOutput("n", "assistant", chunk);
  w.Emit(evt);
  ASSERT_EQ(out.calls.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(out.calls[0]).at("chunk"), chunk);
}

// A secret in any string of an event, nested ones included, goes out as ***;
// the key it is stored under and the caller's map stay as they were.
TEST(Writer, MasksSecretsInEveryString) {
  const base::Redactor secrets({"sk-ant-0123456789", "p<ss>w&rd"});
  CallRecorder out;
  Writer w(out, secrets);
  Event output = NodeOutput("n", "assistant", "echo sk-ant-0123456789; pw=p<ss>w&rd\n");
  output.emplace("t", "s");
  Event finished = RunFinished({ResultEntry("n", "verify-failed", "b", std::nullopt,
                                            "ANTHROPIC_API_KEY=sk-ant-0123456789", std::nullopt)});
  finished.emplace("t", "s");
  w.Emit(output);
  w.Emit(finished);
  EXPECT_EQ(out.calls, (std::vector<std::string>{
                           R"({"chunk":"echo ***; pw=***\n","nodeId":"n","stream":"assistant",)"
                           R"("t":"s","type":"node-output"})" "\n",
                           R"({"results":[{"branch":"b","error":"ANTHROPIC_API_KEY=***","id":"n",)"
                           R"("status":"verify-failed"}],"t":"s","type":"run-finished"})" "\n",
                       }));
  EXPECT_EQ(*output.at("chunk").AsString(), "echo sk-ant-0123456789; pw=p<ss>w&rd\n");
}

TEST(Writer, IgnoresAFailingOutput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // nobody reads: writes fail with EPIPE, not with a signal
  base::FdOutput broken(fds[1]);
  Writer w(broken);
  Event first = RunError("a"), second = RunError("b");
  w.Emit(first);
  w.Emit(second);
  close(fds[1]);
  EXPECT_TRUE(second.contains("t"));
}

TEST(Writer, ConcurrentEmitsNeverShareALine) {
  CallRecorder out;
  Writer w(out);
  constexpr int kThreads = 6, kEach = 300;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&w, i] {
      for (int j = 0; j < kEach; ++j) {
        Event evt = NodeOutput("node-" + std::to_string(i), "assistant",
                               std::string(static_cast<size_t>(50 + j), 'a' + static_cast<char>(i)));
        w.Emit(evt);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(out.calls.size(), size_t{kThreads * kEach});
  std::vector<int> seen(kThreads);
  for (const std::string& line : out.calls) {
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    auto j = nlohmann::json::parse(line);
    int node = std::stoi(j.at("nodeId").get<std::string>().substr(5));
    std::string chunk = j.at("chunk");
    EXPECT_EQ(chunk, std::string(chunk.size(), static_cast<char>('a' + node)));
    ++seen[static_cast<size_t>(node)];
  }
  EXPECT_EQ(seen, std::vector<int>(kThreads, kEach));
}

TEST(Nop, WritesNothingAndAddsNoStamp) {
  Event evt = RunError("m");
  Nop().Emit(evt);
  EXPECT_FALSE(evt.contains("t"));
}

TEST(Stamp, FormatsUtcToTheMillisecondCut) {
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  // 2025-03-04T05:06:07Z
  const system_clock::time_point base{seconds{1741064767}};
  std::vector<Case> cases = {
      {base, "2025-03-04T05:06:07.000Z"},
      {base + milliseconds{89}, "2025-03-04T05:06:07.089Z"},
      {base + microseconds{999999}, "2025-03-04T05:06:07.999Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - milliseconds{1}, "1969-12-31T23:59:59.999Z"},
      {system_clock::time_point{seconds{951782400}}, "2000-02-29T00:00:00.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(StampOf(c.t), c.want);
}

TEST(Stamp, HasTheStampForm) {
  std::string now = Stamp();
  EXPECT_TRUE(HasStampForm(now)) << now;
}

}  // namespace
}  // namespace events
