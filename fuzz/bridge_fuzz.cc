// Bridge mode up to dispatch: the input bytes are standard input; the first
// command is read from them, its "cmd" taken, and for "start" the run
// options and the source decoded. Nothing is started.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "cmd/bridge.h"
#include "cmd/config.h"
#include "fuzz_check.h"

namespace {

// A file in memory holding the input, read from its start.
int InputFd(std::string_view data) {
  // One descriptor serves all calls, so the file is emptied and rewound first; otherwise a short
  // input would keep the tail of a longer one before it.
  static int fd = memfd_create("stdin", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
  // write may take fewer bytes than asked, so the loop goes on from where it stopped. An empty
  // input skips it and leaves an empty file.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  // Writing left the shared offset at the end, where a reader would see only end of file.
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

// A second, plain lookup to hold the decoder's answers against. It gives null for a missing key or
// a value that is no string; the pointer leads into `m` and lasts no longer than it.
const std::string* StringMember(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // A short line limit reads the same command or fails.
  auto small = cmd::ReadFirstCommand(InputFd(in), 64);
  // The first read moved the offset, so InputFd is called again to store and rewind the same
  // bytes.
  auto read = cmd::ReadFirstCommand(InputFd(in));
  // Checked in one direction only: a line over 64 bytes may fail above and still be read here.
  if (small) FUZZ_CHECK(read && *read == *small, "a longer limit read something else");
  if (!read) {
    FUZZ_CHECK(!read.error().Message().empty());
    return 0;
  }
  const nlohmann::json& req = *read;
  FUZZ_CHECK(req.is_object(), req.dump());

  // What is sent on to the agent-runner for chat, plan and title.
  std::string forwarded = base::json::Encode(req);
  FUZZ_CHECK(base::json::Valid(forwarded), forwarded);

  const std::string* c = base::json::StringAt(req, "cmd");
  // Compares addresses, not text: both lookups must find the very same string inside `req`, or
  // both none.
  FUZZ_CHECK(c == StringMember(req, "cmd"));
  if (!c || *c != "start") return 0;

  const nlohmann::json* optsRaw = nullptr;
  if (auto it = req.find("opts"); it != req.end() && it->is_object()) optsRaw = &*it;
  model::Options opts = cmd::desktopOptions(optsRaw);
  // An empty string counts as absent: {"repo": ""} must give the current directory, just as no
  // "repo" does.
  auto text = [&](const char* key, const std::string& def) {
    const std::string* v = optsRaw ? StringMember(*optsRaw, key) : nullptr;
    return v && !v->empty() ? *v : def;
  };
  // Only a real boolean counts, so {"trust": 1} must still give false.
  auto flag = [&](const char* key, bool def) {
    if (!optsRaw) return def;
    auto it = optsRaw->find(key);
    return it != optsRaw->end() && it->is_boolean() ? it->get<bool>() : def;
  };
  FUZZ_CHECK(opts.Repo == text("repo", cmd::mustCwd()), opts.Repo);
  FUZZ_CHECK(opts.Base == text("base", ""), opts.Base);
  FUZZ_CHECK(opts.BranchPrefix == text("branchPrefix", "brelvin/"), opts.BranchPrefix);
  FUZZ_CHECK(opts.Trust == flag("trust", false));
  FUZZ_CHECK(opts.KeepWorktrees == flag("keepWorktrees", false));
  FUZZ_CHECK(opts.InheritMcp == flag("inheritMcp", true));
  // The request cannot set these three, whatever its "opts" holds.
  FUZZ_CHECK(!opts.PR && opts.MaxParallel == 0 && !opts.InPlace);

  auto src = cmd::DecodeSource(req);
  auto it = req.find("source");
  if (it == req.end() || !it->is_object()) {
    FUZZ_CHECK(!src, "a source that is no object was taken");
    return 0;
  }
  // An object may still be refused, for which no reason is checked.
  if (!src) return 0;
  const std::string* type = StringMember(*it, "type");
  auto v = it->find("value");
  if (auto* doc = std::get_if<runner::InlineDagSource>(&*src)) {
    if (type) FUZZ_CHECK(*type == "dagInline", *type);
    // An inline document may be any JSON value and is compared in its encoded form; a goal or a
    // path is compared only when "value" is a string.
    if (v != it->end()) FUZZ_CHECK(doc->document == base::json::Encode(*v), doc->document);
  } else if (auto* goal = std::get_if<runner::GoalSource>(&*src)) {
    if (type) FUZZ_CHECK(*type == "goal", *type);
    if (v != it->end() && v->is_string()) FUZZ_CHECK(goal->goal == v->get<std::string>(), goal->goal);
  } else if (auto* file = std::get_if<runner::DagFileSource>(&*src)) {
    if (type) FUZZ_CHECK(*type == "dagFile", *type);
    if (v != it->end() && v->is_string()) FUZZ_CHECK(file->path == v->get<std::string>(), file->path);
  }
  return 0;
}
