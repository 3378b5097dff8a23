#include "node/executor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"

namespace node {

const std::vector<std::string> defaultAllow = {
    "Edit",
    "Write",
    "MultiEdit",
    "NotebookEdit",
    "Read",
    "Grep",
    "Glob",
    "Bash",
    "Task",
    "mcp__connections__list_apps",
    "mcp__connections__list_connections",
    "mcp__connections__search_actions",
    "mcp__connections__get_action_guide",
    "mcp__connections__execute_action",
    "mcp__connections__drive_search",
    "mcp__connections__drive_fetch",
    "mcp__gdrive",
};

void Executor::logf(const std::string& tag, std::string_view message) const {
  std::string line = base::UtcTimeOfDay();
  line += " [";
  line += tag;
  line += "] ";
  line += message;
  line += '\n';
  // One write per line: nodes log from several threads without a lock.
  (Log ? *Log : base::Stderr()).Write(line);
}

namespace {

std::string settingsText() {
  base::json::Array allow(defaultAllow.begin(), defaultAllow.end());
  base::json::Object perms{{"allow", std::move(allow)}, {"deny", base::json::Array{}}};
  base::json::Object doc{{"permissions", std::move(perms)}};
  return base::json::EncodeIndented(base::json::Value(std::move(doc))) + "\n";
}

// "open /p: permission denied": the system's words, in lower case like every
// other error text.
base::Error fileError(const char* op, const std::string& path) {
  std::string why = std::strerror(errno);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return base::Error(fmt::format("{} {}: {}", op, path, why));
}

}  // namespace

base::Status writeSettings(const std::string& path) {
  const std::string text = settingsText();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fileError("open", path));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = fileError("write", path);
      ::close(fd);
      return base::Fail(std::move(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(fileError("close", path));
  return {};
}

}  // namespace node
