// The agent-runner's reply lines during an agent turn: the input is split at
// line feeds as the process reader would, and every line goes through the
// handling RunAgent uses. A second, independent reading of the same lines
// must come to the same chunks, result and error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/runner.h"
#include "base/json.h"
#include "fuzz_check.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<std::string_view> lines;
  for (size_t start = 0; start < in.size();) {
    size_t nl = in.find('\n', start);
    size_t end = nl == std::string_view::npos ? in.size() : nl;
    lines.push_back(in.substr(start, end - start));
    start = end + 1;
  }

  agent::AgentReply reply;
  std::vector<std::string> chunks;
  for (std::string_view l : lines)
    agent::HandleAgentLine(l, reply, [&](const std::string& c) { chunks.push_back(c); });

  agent::AgentReply want;
  std::vector<std::string> want_chunks;
  for (std::string_view raw : lines) {
    std::string_view t = agent::trimLine(raw);
    FUZZ_CHECK(agent::trimLine(t) == t, "trimming twice changed the line");
    FUZZ_CHECK(raw.find(t) != std::string_view::npos, "trimmed line is not part of the line");
    if (!t.empty()) {
      FUZZ_CHECK(!Blank(t.front()), "leading blank kept");
      char b = t.back();
      FUZZ_CHECK(!Blank(b) && b != '\r' && b != '\n', "trailing white space kept");
    }
    if (t.empty()) continue;
    // Lines nested too deep are refused like those that are no JSON.
    if (!base::json::Valid(t)) continue;
    nlohmann::json msg = nlohmann::json::parse(t, nullptr, false);
    if (msg.is_discarded()) continue;
    if (msg.is_null()) msg = nlohmann::json::object();
    if (!msg.is_object()) continue;
    auto str = [&](const char* key) -> const std::string* {
      auto it = msg.find(key);
      return it != msg.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    const std::string* type = str("type");
    if (!type) continue;
    if (*type == "agent-output") {
      if (const std::string* c = str("chunk")) want_chunks.push_back(*c);
    } else if (*type == "agent-result") {
      want.Result.Text = str("text") ? *str("text") : "";
      want.Result.SessionID = str("sessionId") ? *str("sessionId") : "";
    } else if (*type == "agent-error") {
      want.Error = str("message") ? *str("message") : "";
    }
  }

  FUZZ_CHECK(chunks == want_chunks, "streamed chunks differ");
  FUZZ_CHECK(reply.Result.Text == want.Result.Text, reply.Result.Text, want.Result.Text);
  FUZZ_CHECK(reply.Result.SessionID == want.Result.SessionID, reply.Result.SessionID);
  FUZZ_CHECK(reply.Error == want.Error, reply.Error, want.Error);

  // Without a consumer for the stream the rest is the same.
  agent::AgentReply quiet;
  for (std::string_view l : lines) agent::HandleAgentLine(l, quiet, nullptr);
  FUZZ_CHECK(quiet.Result.Text == reply.Result.Text && quiet.Error == reply.Error);
  return 0;
}
