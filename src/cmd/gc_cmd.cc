/*
 * Turns the `gc` command line into runner::GcOptions, hands the work to runner::CollectGarbage and
 * answers with an exit code: 0 for success or requested help, 2 for bad usage, 1 when the
 * collection fails.
 */
#include "cmd/gc_cmd.h"

#include "base/flags.h"
#include "base/output.h"
#include "base/path.h"
#include "cmd/config.h"
#include "cmd/run_cmd.h"
#include "cmd/streams.h"
#include "runner/gc.h"

namespace cmd {

int CmdGc(const std::vector<std::string>& args) {
  base::FlagSet fs("gc", LogOutput());
  // The flag pointers hold defaults until Parse fills them, so they are read only after it;
  // mustCwd() runs even when --repo is given.
  std::string* repo = fs.String("repo", mustCwd(), "repo to clean up");
  std::string* base = fs.String(
      "base", "",
      "branch that merged branches are merged into (default: the remote's default branch, "
      "origin/HEAD, else origin/main)");
  bool* branches = fs.Bool("branches", false,
                           "also delete the worker's merged or gone branches (only those under a "
                           "--branch-prefix its runs recorded)");
  bool* dry_run = fs.Bool("dry-run", false, "only list what would be removed");
  // Asked for, the listing is an answer rather than a refusal.
  if (!fs.Parse(args)) return fs.HelpRequested() ? 0 : 2;
  // Without this stop, `gc some/dir` would ignore the path and clean the current directory's
  // repository instead.
  if (!fs.Args().empty()) {
    Fatal(base::Error("gc takes no arguments"));
    return 2;
  }
  const runner::GcOptions opts{
      .repo = base::AbsOr(*repo), .base = *base, .branches = *branches, .dry_run = *dry_run};
  if (auto st = runner::CollectGarbage(base::Context::Background(), opts, base::Stdout(),
                                       LogOutput());
      !st) {
    Fatal(st.error());
    return 1;
  }
  return 0;
}

}  // namespace cmd
