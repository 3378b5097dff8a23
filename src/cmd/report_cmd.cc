/*
 * Reads a run's event stream line by line into a reader, takes the resulting view and renders it
 * as an HTML page, written to a file or to standard output. Failures in between travel up as a
 * status, which the command turns into exit code 1; bad arguments give 2.
 */
#include "cmd/report_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/flags.h"
#include "base/output.h"
#include "base/path.h"
#include "cmd/run_cmd.h"
#include "cmd/streams.h"
#include "report/html.h"
#include "report/run_view.h"

namespace cmd {

namespace {

// Feeds every line of `fd` to the reader, a chunk at a time.
base::Status ReadEvents(int fd, const std::string& name, report::RunReader& reader) {
  // Holds the start of a line whose end has not been read yet: "ab" in one chunk and "c\n" in the
  // next reach the reader as "abc".
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came; try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read " + name + ": " + base::ErrnoText(errno));
    if (n == 0) break;
    std::string_view data(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = data.find('\n')) != std::string_view::npos; data.remove_prefix(nl + 1)) {
      // A line that lies wholly inside the chunk is passed on without copying it first.
      if (pending.empty()) {
        reader.Line(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        reader.Line(pending);
        pending.clear();
      }
    }
    pending.append(data);
  }
  // The last line may lack its newline.
  if (!pending.empty()) reader.Line(pending);
  return {};
}

base::Status Report(const std::string& in, const std::string& out) {
  // The page is masked as the run's own output is: events kept from
  // elsewhere (another machine, another tool) may still hold secrets.
  report::RunReader reader(&Secrets());
  if (in.empty() || in == "-") {
    TRY(ReadEvents(0, "/dev/stdin", reader));
  } else {
    int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail("open " + in + ": " + base::ErrnoText(errno));
    // The status is kept rather than returned at once, so that the descriptor is closed on failure
    // too.
    base::Status st = ReadEvents(fd, in, reader);
    ::close(fd);
    TRY(st);
  }
  report::RunView view = reader.Take();
  // Input without a single run event is refused here, before rendering, so no output file is
  // written for it.
  if (view.events == 0)
    return base::Fail(base::Error::Format(
        "{} is not a run's event stream: none of its lines is an event of a run (worker run "
        "writes them to standard output)",
        in.empty() || in == "-" ? "standard input" : in));
  const std::string page = report::RenderHtml(view);
  if (out.empty() || out == "-") {
    base::Stdout().Write(page);
    return {};
  }
  return base::WriteUserFile(out, page);
}

}  // namespace

int CmdReport(const std::vector<std::string>& args) {
  base::FlagSet fs("report", base::Stderr());
  // The value behind this pointer is read only after Parse has succeeded.
  std::string* out = fs.String("out", "", "write the page here instead of to stdout");
  // Asked for, the listing is an answer rather than a refusal.
  if (!fs.Parse(args)) return fs.HelpRequested() ? 0 : 2;
  if (fs.Args().size() > 1) {
    base::Stderr().Write("usage: worker report [--out report.html] [events.ndjson|-]\n");
    return 2;
  }
  auto st = Report(fs.Args().empty() ? "" : fs.Args()[0], *out);
  if (!st) {
    Fatal(st.error());
    return 1;
  }
  return 0;
}

}  // namespace cmd
