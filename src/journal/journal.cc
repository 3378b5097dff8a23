/*
 * Turns the run journal into JSON text and back, and computes the keys and digests by which a
 * later run recognises a node. Load reads the file and hands its text to Decode; Put changes only
 * the map in memory, so nothing reaches the disk until Save writes what Encode returns. JournalKey
 * says where a node's entry is filed, and DefinitionHash gives the digest kept in it, to be
 * compared with the node as it stands later.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "agent/runner.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "events/catalog.h"
#include "fsx/workdir.h"

namespace journal {

namespace {

// Decode takes any other number for no journal, so raising this drops what existing files hold.
constexpr int kFormat = 1;

base::Error FileError(const char* op, const std::string& path, int err) {
  return base::Error::Format("{} {}: {}", op, path, base::ErrnoText(err));
}

// Reads a whole file, not following a link in its place; nullopt when
// there is none.
base::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  // With O_NOFOLLOW a link at the path fails to open instead of being read through; O_NONBLOCK
  // keeps the open from waiting for a writer when a FIFO stands there. A folder does open, and is
  // refused by the first read.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) {
    // Only a missing file counts as none; other failures must stay errors, or the caller would
    // start an empty journal and later save over the file.
    if (errno == ENOENT) return std::nullopt;
    return base::Fail(FileError("open", path, errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(FileError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

base::json::Array StringArray(const std::vector<std::string>& v) {
  return base::json::Array(v.begin(), v.end());
}

std::string ReadString(const nlohmann::json& obj, const char* key) {
  const std::string* s = base::json::StringAt(obj, key);
  return s ? *s : "";
}

}  // namespace

base::Result<Journal> Journal::Load(const std::string& path) {
  Journal j;
  j.path_ = path;
  auto text = ReadFile(path);
  if (!text)
    return base::Fail(
        base::Error::Wrap("the run journal cannot be read (move it away to start "
                          "afresh, losing what --resume would reuse): ",
                          std::move(text.error())));
  // Without a file the entries stay empty, but the path is set, so Save can create it.
  if (*text) j.entries_ = Decode(**text);
  return j;
}

const JournalEntry* Journal::Find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void Journal::Put(const std::string& key, JournalEntry entry) { entries_[key] = std::move(entry); }

// Rewritten whole through a new file renamed over the old one, flushed to
// the disk: a worker killed at any moment leaves one journal or the other.
base::Status Journal::Save() const {
  const std::filesystem::path path(path_);
  fsx::WorkDir dir = TRY(fsx::WorkDir::Open(path.parent_path()));
  TRY(dir.WriteFile(path.filename().native(), Encode(), 0644, fsx::WorkDir::Sync::kToDisk));
  return {};
}

// Optional fields are left out when unset, and Decode's defaults bring them back: an entry without
// "error" loads with an empty one. A duration of 0 is likewise not written, since 0 means not
// known.
std::string Journal::Encode() const {
  base::json::Object nodes;
  for (const auto& [key, e] : entries_) {
    base::json::Object o{{"definition", e.definition},
                         {"startedFrom", StringArray(e.started_from)},
                         {"status", e.Status}};
    if (!e.commit.empty()) o["commit"] = e.commit;
    if (e.PR) o["pr"] = *e.PR;
    if (!e.Error.empty()) o["error"] = e.Error;
    if (e.usage) o["usage"] = events::EncodeUsage(*e.usage);
    if (e.duration_ms > 0) o["durationMs"] = e.duration_ms;
    nodes[key] = std::move(o);
  }
  base::json::Object doc{{"format", kFormat}, {"nodes", std::move(nodes)}};
  return base::json::EncodeIndented(base::json::Value(std::move(doc))) + "\n";
}

std::map<std::string, JournalEntry> Journal::Decode(std::string_view text) {
  std::map<std::string, JournalEntry> out;
  auto doc = base::json::Parse(text);
  if (!doc || !doc->is_object()) return out;
  auto format = doc->find("format");
  // The type is checked before the value, so a "format" that is a string or 1.0 is refused as
  // well.
  if (format == doc->end() || !format->is_number_integer() || *format != kFormat) return out;
  auto nodes = doc->find("nodes");
  if (nodes == doc->end() || !nodes->is_object()) return out;
  for (const auto& [key, o] : nodes->items()) {
    // One malformed entry is dropped by itself; the others still load.
    if (!o.is_object()) continue;
    JournalEntry e;
    e.definition = ReadString(o, "definition");
    e.started_from = base::json::StringsAt(o, "startedFrom");
    e.Status = ReadString(o, "status");
    e.commit = ReadString(o, "commit");
    if (const std::string* pr = base::json::StringAt(o, "pr")) e.PR = *pr;
    e.Error = ReadString(o, "error");
    // Takes the whole entry, not the value under "usage".
    e.usage = agent::DecodeUsage(o);
    // Only ever a weight for the order nodes start in: anything odd is unknown.
    if (auto d = o.find("durationMs"); d != o.end() && d->is_number_integer() && *d > 0)
      e.duration_ms = d->get<int64_t>();
    out[key] = std::move(e);
  }
  return out;
}

// With the prefix "w/", node "a" is filed under "w/a", so a run with another prefix finds none of
// these entries; in place the key is plain "a".
std::string JournalKey(const model::Options& opts, const dag::Node& node) {
  return opts.InPlace ? node.ID : model::NodeBranch(opts.BranchPrefix, node.ID);
}

// The digest is taken over encoded JSON, so renaming, adding or reordering a field here changes it
// for nodes nobody edited, and their stored digests no longer match.
std::string DefinitionHash(const dag::Node& node, const model::Options& opts) {
  base::json::Object verify;
  if (node.Verify) {
    verify = {{"command", node.Verify->Command},
              {"reviewer", node.Verify->Reviewer},
              {"timeoutMs", node.Verify->TimeoutMs}};
  }
  // An unset choice becomes null, which keeps it distinct from an explicit false.
  base::json::Value pr = node.PR ? base::json::Value(*node.PR) : base::json::Value(nullptr);
  base::json::Record r{{
      {"id", node.ID},
      {"title", node.Title},
      {"prompt", node.Prompt},
      {"agent", node.Agent},
      {"dependsOn", StringArray(node.DependsOn)},
      {"verify", node.Verify ? base::json::Value(std::move(verify)) : base::json::Value(nullptr)},
      {"retries", node.Retries},
      {"pr", std::move(pr)},
      {"base", opts.Base},
      {"branchPrefix", opts.BranchPrefix},
      {"trust", opts.Trust},
      {"runPR", opts.PR},
      {"inPlace", opts.InPlace},
  }};
  // Only a model the node names counts, so that the hashes of nodes without
  // one stay those that journals written before the key existed hold.
  if (!node.Model.empty()) r.fields.emplace_back("model", node.Model);
  // Zero-padded to 16 hex digits, so the length is the same for small hashes.
  return fmt::format("{:016x}", base::Fnv1a(base::json::Encode(base::json::Value(std::move(r)))));
}

}  // namespace journal
