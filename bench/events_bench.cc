// Event writing: "node-output" events with 100-byte chunks through
// events::Writer to /dev/null, beside a loop that writes the same lines,
// encoded beforehand, with one write call each (the system-call floor).
// A second row prices masking: the same writer with the secrets of a usual
// environment to mask (none of which occurs), beside the writer without.
//
//   events_bench [events] [runs]
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/output.h"
#include "events/catalog.h"
#include "events/sink.h"
#include "harness.h"

namespace {

constexpr double kGoal = 1.5;
constexpr double kMaskingGoal = 1.2;
constexpr int kDistinct = 1000;  // chunks cycled through

std::vector<std::string> Chunks() {
  std::vector<std::string> chunks;
  for (int i = 0; i < kDistinct; ++i) {
    std::string c = fmt::format("line {:04} of the agent's answer: \"quoted\" <tags> & more", i);
    c.resize(99, '.');
    chunks.push_back(c + "\n");  // 100 bytes, with characters that need escaping
  }
  return chunks;
}

// An API key, an access token and a password, as an environment holds them.
const base::Redactor& UsualSecrets() {
  static const base::Redactor kR({
      "sk-ant-api03-" + std::string(95, 'Q') + "-AA",
      "ghp_0123456789abcdefghijABCDEFGHIJ012345",
      "correct-horse9",
  });
  return kR;
}

double TimeWriter(int fd, const std::vector<std::string>& chunks, int events,
                  const base::Redactor* redactor = nullptr) {
  base::FdOutput out(fd);
  events::Writer w = redactor ? events::Writer(out, *redactor) : events::Writer(out);
  auto t0 = bench::Clock::now();
  for (int i = 0; i < events; ++i) {
    events::Event e = events::NodeOutput("task-17", "assistant", chunks[i % kDistinct]);
    w.Emit(e);
  }
  return bench::Millis(bench::Clock::now() - t0);
}

double TimeFloor(int fd, const std::vector<std::string>& lines, int events) {
  auto t0 = bench::Clock::now();
  for (int i = 0; i < events; ++i) {
    const std::string& l = lines[i % kDistinct];
    if (write(fd, l.data(), l.size()) < 0) bench::Die("write /dev/null failed");
  }
  return bench::Millis(bench::Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: events_bench [events] [runs]");
  int events = args.Count(1, 1000000);
  int runs = args.Count(2, 7);
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) bench::Die("open /dev/null");

  std::vector<std::string> chunks = Chunks(), lines;
  {
    base::StringOutput encoded;
    events::Writer w(encoded);
    for (const std::string& c : chunks) {
      events::Event e = events::NodeOutput("task-17", "assistant", c);
      w.Emit(e);
    }
    std::string all = encoded.Str();
    for (size_t at = 0; at < all.size();) {
      size_t end = all.find('\n', at) + 1;
      lines.push_back(all.substr(at, end - at));
      at = end;
    }
  }
  std::vector<double> ours, floor, masking;
  for (int r = 0; r < runs; ++r) {
    ours.push_back(TimeWriter(fd, chunks, events));
    floor.push_back(TimeFloor(fd, lines, events));
    masking.push_back(TimeWriter(fd, chunks, events, &UsualSecrets()));
  }
  double o = bench::Median(ours), f = bench::Median(floor), ratio = o / f;
  bench::Print({.row = "4 events",
                .compared = fmt::format("{} node-output events ({}-byte lines) to /dev/null: "
                                        "Writer vs write(2) a line",
                                        events, lines[0].size()),
                .worker = bench::FormatMs(o),
                .floor = bench::FormatMs(f),
                .ratio = fmt::format("{:.2f}x", ratio),
                .goal = fmt::format("<= {:.1f}x", kGoal),
                .met = ratio <= kGoal});
  double m = bench::Median(masking), mask_ratio = m / o;
  bench::Print({.row = "4 events",
                .compared = fmt::format("the same with 3 secrets to mask: Writer with vs without"),
                .worker = bench::FormatMs(m),
                .floor = bench::FormatMs(o),
                .ratio = fmt::format("{:.2f}x", mask_ratio),
                .goal = fmt::format("<= {:.1f}x", kMaskingGoal),
                .met = mask_ratio <= kMaskingGoal});
  close(fd);
  return 0;
}
