// DAG documents: parsing plus validation of a generated document (in a
// process of its own, dag_check) beside `jq -c .` on the same file;
// validation alone beside `tsort` on the same edges; and the parsing
// process's peak resident set beside the document's size.
//
//   dag_bench DAG_CHECK_BIN [nodes] [runs]
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dag/dag.h"
#include "dag_doc.h"
#include "harness.h"

namespace {

constexpr double kMemoryGoal = 4.0;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  // One check covers opening, writing and flushing, since a stream that failed earlier stays
  // failed.
  if (!f.flush()) bench::Die("cannot write " + path);
}

// Builds a row that is met only when the worker is strictly quicker: 10 ms against 20 ms gives
// 0.50x. The test uses the unrounded ratio, so 0.999 prints as 1.00x and still counts as met.
bench::Row Faster(std::string compared, double worker, double floor) {
  double ratio = worker / floor;
  return {.row = "3 DAG",
          .compared = std::move(compared),
          .worker = bench::FormatMs(worker),
          .floor = bench::FormatMs(floor),
          .ratio = fmt::format("{:.2f}x", ratio),
          .goal = "< 1.00x",
          .met = ratio < 1.0};
}

// Alternates the two programs so that a slow spell of the machine falls on both. Times are reduced
// to medians, but memory keeps the largest peak of the runs, so one heavy run decides that row.
void ParseRows(const std::string& check, const std::string& doc, size_t doc_bytes, int nodes,
               int runs) {
  std::vector<double> ours, jq;
  long rss = 0;
  bench::SpawnOptions show_errors;
  show_errors.stderr_path = "";
  for (int r = 0; r < runs; ++r) {
    bench::ChildRun c = bench::MustSpawn({check, doc}, show_errors);
    ours.push_back(c.ms);
    rss = std::max(rss, c.maxrss_kb);
    jq.push_back(bench::MustSpawn({"jq", "-c", ".", doc}).ms);
  }
  bench::Print(Faster(fmt::format("parse+validate, {} nodes: process vs jq -c .", nodes),
                      bench::Median(ours), bench::Median(jq)));
  // The peak arrives in units of 1024 bytes and the document size in bytes. A peak of 200,000 over
  // a 60,000,000-byte document is 204,800,000 / 60,000,000 = 3.41x, within the goal of 4.
  double peak = static_cast<double>(rss) * 1024, ratio = peak / static_cast<double>(doc_bytes);
  bench::Print({.row = "3 DAG",
                .compared = "peak RSS of parse+validate vs document size",
                .worker = bench::FormatBytes(peak),
                .floor = bench::FormatBytes(static_cast<double>(doc_bytes)),
                .ratio = fmt::format("{:.2f}x", ratio),
                .goal = fmt::format("<= {:.1f}x", kMemoryGoal),
                .met = ratio <= kMemoryGoal});
}

// Parses once, outside the timing, then times Validate on the same parsed document in this
// process. The tsort figure is a whole child process, start and file reading included.
void ValidateRow(const std::string& document, const std::string& edges, int nodes, int runs) {
  auto d = dag::Parse(document);
  if (!d) bench::Die(d.error().Message());
  std::vector<double> ours, tsort;
  for (int r = 0; r < runs; ++r) {
    auto t0 = bench::Clock::now();
    auto st = dag::Validate(*d);
    // The clock is read before the result is checked, so error handling stays out of the figure.
    ours.push_back(bench::Millis(bench::Clock::now() - t0));
    if (!st) bench::Die(st.error().Message());
    tsort.push_back(bench::MustSpawn({"tsort", edges}).ms);
  }
  bench::Print(Faster(fmt::format("validation, {} nodes: Validate vs tsort", nodes),
                      bench::Median(ours), bench::Median(tsort)));
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Args args(argc, argv, "usage: dag_bench DAG_CHECK_BIN [nodes] [runs]", 1);
  int nodes = args.Count(2, 1000000);
  int runs = args.Count(3, 5);
  testutil::TempDir tmp;
  std::string doc = tmp / "dag.json", edges = tmp / "edges.txt";
  // Declared outside the block because the size is still needed after the generated strings are
  // freed at its end; ParseRows works from the file alone.
  size_t doc_bytes;
  {
    bench::DagFiles files = bench::MakeDag(nodes);
    WriteFile(doc, files.document);
    WriteFile(edges, files.edges);
    doc_bytes = files.document.size();
    ValidateRow(files.document, edges, nodes, runs);
  }
  ParseRows(args[1], doc, doc_bytes, nodes, runs);
  return 0;
}
