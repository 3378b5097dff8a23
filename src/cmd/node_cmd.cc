#include "cmd/node_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "base/flags.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "cmd/config.h"
#include "cmd/run_cmd.h"
#include "cmd/signal_ctx.h"
#include "cmd/streams.h"
#include "events/catalog.h"
#include "launch/node_host.h"
#include "scheduler/scheduler.h"

namespace cmd {

namespace {

// A description is a few kilobytes; anything past this is no description.
constexpr size_t kMaxDescription = size_t{16} << 20;

// The description is stdin's first line (or all of it). A launcher may keep
// stdin open after it to say the node should go on, and sends nothing more,
// so what a block holds past the line feed is dropped; reading stops at the
// line feed, never waiting for stdin to end.
base::Result<std::string> ReadDescription(int fd) {
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("read the node description from stdin: " + base::ErrnoText(errno));
    }
    std::string_view got(buf, static_cast<size_t>(n));
    const size_t nl = got.find('\n');
    data.append(got.substr(0, nl));
    if (data.size() > kMaxDescription)
      return base::Fail("the node description on stdin is longer than 16 MiB");
    if (nl != std::string_view::npos) return data;
  }
}

// Cancels `ctx` when stdin ends: how a launcher that holds it open asks the
// node to stop. The thread is left blocked in read when the node ends first.
void StopWhenStdinEnds(base::Context ctx) {
  std::thread([ctx] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ctx.Cancel();
  }).detach();
}

bool Readable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

// What this machine says wins over what the run's machine had: paths there
// need not exist here. The description's script is node's first argument,
// so only an absolute path is taken from it (a relative one would be read
// from wherever the node runs, one beginning with "-" as an option).
base::Status LocalRunner(launch::NodeJob& job, const std::string& agent_runner_flag) {
  if (std::string bin = EnvOr("ZUV_NODE", ""); !bin.empty() || job.nodeBin.empty())
    job.nodeBin = NodeBin();
  if (agent_runner_flag.empty() && EnvOr("ZUV_AGENT_RUNNER", "").empty() &&
      job.agent_runner.starts_with('/') && Readable(job.agent_runner))
    return {};
  job.agent_runner = TRY(resolveAgentRunner(agent_runner_flag));
  return {};
}

}  // namespace

std::vector<std::string> NodeCommandWords(const std::string& cache_dir) {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::vector<std::string> words{n > 0 ? std::string(self, static_cast<size_t>(n)) : "worker",
                                 "node"};
  if (!cache_dir.empty()) words.insert(words.end(), {"--cache", base::AbsOr(cache_dir)});
  return words;
}

int CmdNode(const std::vector<std::string>& args) {
  base::FlagSet fs("node", LogOutput());
  std::string* cache = fs.String("cache", "", "folder of the clones nodes run in");
  std::string* agent_runner = fs.String("agent-runner", "", "path to agent-runner/index.mjs");
  // Asked for, the listing is an answer rather than a refusal.
  if (!fs.Parse(args)) return fs.HelpRequested() ? 0 : 2;
  if (!fs.Args().empty()) {
    Fatal(base::Error("worker node takes no arguments: the node description comes on stdin"));
    return 2;
  }
  auto text = ReadDescription(0);
  auto job = text ? launch::DecodeNodeJob(*text)
                  : base::Result<launch::NodeJob>(base::Fail(std::move(text.error())));
  if (job) {
    if (auto st = LocalRunner(*job, *agent_runner); !st) job = base::Fail(std::move(st.error()));
  }
  if (!job) {
    Fatal(job.error());
    return 1;
  }

  SignalContext sc = signalCtx(
      "left undone: the node was not waited for and sent no result; its worktree stays in the "
      "clone cache");
  base::ScopeGuard cancel([&] { sc.ctx.Cancel(); });
  if (job->stdin_held) StopWhenStdinEnds(sc.ctx);
  events::Writer out(base::Stdout(), Secrets());
  base::Result<std::string> cache_dir =
      cache->empty() ? launch::DefaultCloneCache() : base::AbsOr(*cache);
  base::Result<model::Result> outcome =
      cache_dir ? launch::RunNodeJob(sc.ctx, *job, *cache_dir, out, LogOutput(), &Secrets())
                : base::Fail(std::move(cache_dir.error()));
  // The node's closing events, as a run reports a node that ended; its
  // result also names the commit it pushed, which the run records.
  const std::string cancelled = scheduler::kRunCancelled;
  std::string branch = model::NodeBranch(job->options.BranchPrefix, job->node.ID);
  scheduler::EmitNodeEnd(out, job->node.ID,
                         scheduler::EndedNode(job->node, std::move(branch), std::move(outcome),
                                              sc.ctx.Done() ? &cancelled : nullptr),
                         /*commit=*/true);
  return 0;
}

}  // namespace cmd
