/*
 * Renders a RunView as one HTML page with inline styles, SVG drawings and no scripts. RenderHtml
 * writes the head and then calls Summary, Wrong, Graph, Timeline and Details, which append to one
 * growing string, so the call order is the page order. Graph and Wrong both get their edges from
 * ParentsOf and their idea of blame from Blamed, so the red edges and the list of skipped nodes
 * agree. The sections link to each other through anchors made of "n-" and the node's ID, which
 * Details defines. Text from the run stays raw while it is passed around and is escaped where it
 * is written.
 */
#include "report/html.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/time_text.h"
#include "model/model.h"
#include "report/layout.h"

namespace report {

namespace {

// Graph columns repeat every kBoxW + kColGap = 260 pixels and rows every kBoxH + kRowGap = 44.
// Place, Placement and Graph each compute with these sums, so positions and the overall size
// change together.
constexpr int kBoxW = 176, kBoxH = 30, kColGap = 84, kRowGap = 14, kMargin = 16;
constexpr int kLabelW = 190, kBarsW = 900, kRowH = 16;
constexpr size_t kLabelMax = 24;
// The graph wraps its layers into bands that fit a window this wide, and
// draws at most this many boxes of one layer (the table below has them all).
constexpr int kPageW = 1400;
constexpr size_t kLayerShown = 40;

// Colours travel through the custom property --c: a class starting with s-, k- or p- sets it, and
// one shared rule per element kind uses it as fill or background. A status or phase state without
// such a rule gets no colour. The dark text rule for skipped and pending has to stay after the
// white .node text rule, since both have equal weight and the later one wins.
constexpr std::string_view kStyle = R"css(
body{font:14px/1.4 system-ui,sans-serif;margin:0 24px 48px;color:#1d1d1f;background:#fafafa}
h1{font-size:22px;margin:20px 0 4px}h2{font-size:17px;margin:28px 0 8px}
.summary span{display:inline-block;margin-right:14px}
.banner{padding:6px 10px;border-radius:4px;background:#fff3cd;display:inline-block;margin:6px 0}
.banner.ok{background:#c8e6c9}.banner.bad{background:#ffcdd2}
.wrong{background:#fff;border:1px solid #e57373;border-radius:4px;padding:4px 12px;margin:8px 0}
.wrong li{margin:4px 0}.wrong pre{max-height:120px;margin:4px 0}
.edge.blame{stroke:#c62828;stroke-width:2.4}
.tick{stroke:#ddd}.gate-failed{stroke:#c62828;stroke-width:2}
.p-publishing{--c:#78909c}
.scroll{overflow:auto;max-height:80vh;border:1px solid #ddd;background:#fff}
svg text{font:12px ui-monospace,monospace}
.node rect{stroke:#333;stroke-width:1}.node text{fill:#fff}
.edge{fill:none;stroke:#888;stroke-width:1.2}
.s-done,.k-done{--c:#2e7d32}.s-empty,.k-empty{--c:#757575}
.s-verify-failed,.k-verify-failed{--c:#e65100}.s-failed,.k-failed{--c:#c62828}
.s-skipped,.k-skipped{--c:#bdbdbd}.s-pending,.k-pending{--c:#fff}
.s-running,.s-setting-up,.s-implementing,.s-verifying,.s-waiting,.k-running{--c:#1565c0}
.s-skipped text,.s-pending text{fill:#333}
.p-running{--c:#90a4ae}.p-setting-up{--c:#f9a825}.p-implementing{--c:#1e88e5}.p-verifying{--c:#8e24aa}.p-waiting{--c:#ffcc80}
#timeline line.mark{stroke:#212121;stroke-width:1.5}
.node rect,#timeline rect{fill:var(--c)}.legend i{background:var(--c)}
.legend span{display:inline-block;margin-right:12px}.legend i{display:inline-block;width:12px;height:12px;margin-right:4px;border:1px solid #333;vertical-align:-2px}
table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ddd;padding:3px 8px;text-align:left;vertical-align:top}
.status{font-weight:600}
article{background:#fff;border:1px solid #ddd;border-radius:4px;padding:8px 12px;margin:10px 0}
article h3{margin:0 0 4px;font-size:15px}
pre{white-space:pre-wrap;word-break:break-word;background:#f4f4f4;padding:8px;max-height:420px;overflow:auto}
)css";

std::string Esc(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

// Cuts to a limit in bytes, not characters; max must be at least 1. The cut backs up over UTF-8
// continuation bytes so that no character is split. With max 24, a 30-byte ASCII ID keeps 23 bytes
// plus the ellipsis, which itself takes three bytes, so the result can be slightly longer than max
// in bytes.
std::string Shortened(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max - 1;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…", s.substr(0, cut));
}

std::string Duration(int64_t ms) {
  return base::ShortDuration(std::chrono::milliseconds(ms), base::UnitGap::kSpace);
}

// Without a newline, find gives npos and substr then returns the whole text.
std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// Turns dependency names into indices into run.Nodes, giving the parents of each node in the order
// they were declared. The map's keys are views of the IDs inside run, so they are valid only while
// run is unchanged. If two nodes had the same ID, emplace would keep the first.
std::vector<std::vector<size_t>> ParentsOf(const RunView& run) {
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < run.Nodes.size(); ++i) index.emplace(run.Nodes[i].ID, i);
  std::vector<std::vector<size_t>> parents(run.Nodes.size());
  for (size_t i = 0; i < run.Nodes.size(); ++i) {
    for (const std::string& dep : run.Nodes[i].DependsOn) {
      auto it = index.find(dep);
      // A dependency that names no node in the run, or the node itself, makes no edge. The search
      // below also drops repeats, so "a, b, a" gives two parents and one drawn line each.
      if (it == index.end() || it->second == i) continue;
      auto& ps = parents[i];
      if (std::find(ps.begin(), ps.end(), it->second) == ps.end()) ps.push_back(it->second);
    }
  }
  return parents;
}

// A cancelled node is not a failure here even if its status says so; the error text is what tells
// them apart. A status word that does not parse gives an empty optional, which equals neither
// value, so it does not count as failed.
bool Failed(const NodeView& n) {
  const std::optional<model::Status> status = model::ParseStatus(n.Status);
  return (status == model::Status::kFailed || status == model::Status::kVerifyFailed) &&
         n.Error != "run cancelled";
}

// An edge on the way from a node that failed to a node skipped for it.
bool Blamed(const NodeView& child, const NodeView& parent) {
  using model::IsStatus, model::Status;
  // A skipped parent passes the blame on: if A failed and B and then C were skipped, both A to B
  // and B to C are blamed. Nodes skipped by a cancellation are left out.
  return IsStatus(child.Status, Status::kSkipped) && child.Error != "run cancelled" &&
         (Failed(parent) || IsStatus(parent.Status, Status::kSkipped));
}

// Where the graph puts each node: layers are columns, wrapped into bands of
// as many columns as fit the page; a layer shows at most kLayerShown boxes,
// the last of them standing for the rest when there are more.
struct Placement {
  // Held by reference, so the Layout must outlive the Placement; Graph keeps both as locals, the
  // Layout first.
  const Layout& l;
  size_t per_band = 1;
  std::vector<int> band_top = {};  // per band, and one past the last: the height
  // With 5 columns per band, layer 6 falls in column 1 of the second band, so x = 16 + 1 * 260 =
  // 276.
  int X(size_t i) const {
    return kMargin + static_cast<int>(l.layer[i] % per_band) * (kBoxW + kColGap);
  }
  int Y(size_t i) const {
    return band_top[l.layer[i] / per_band] + static_cast<int>(l.position[i]) * (kBoxH + kRowGap);
  }
  // A layer of exactly 40 is drawn in full. With 41, positions 0 to 38 are drawn and the slot at
  // 39 is left for the box that stands for the last two nodes.
  bool Visible(size_t i) const {
    return l.layers[l.layer[i]].size() <= kLayerShown || l.position[i] + 1 < kLayerShown;
  }
};

// Works out how many columns fit and where each band starts. The last column needs no gap after
// it, hence the added kColGap: (1400 - 32 + 84) / 260 gives 5 columns. The count is at least 1
// because X and Y divide by it.
Placement Place(const Layout& l) {
  Placement p{l};
  p.per_band =
      static_cast<size_t>(std::max(1, (kPageW - 2 * kMargin + kColGap) / (kBoxW + kColGap)));
  // Rounds up, so 6 layers at 5 per band make 2 bands; no layers make none, and band_top then
  // holds only the top margin.
  const size_t bands = (l.layers.size() + p.per_band - 1) / p.per_band;
  int top = kMargin;
  for (size_t b = 0; b < bands; ++b) {
    p.band_top.push_back(top);
    size_t rows = 0;
    for (size_t k = b * p.per_band; k < std::min(l.layers.size(), (b + 1) * p.per_band); ++k)
      rows = std::max(rows, std::min(l.layers[k].size(), kLayerShown));
    // A band is as tall as its fullest layer, counting no more than kLayerShown rows, plus half a
    // column gap to separate it from the next.
    top += static_cast<int>(rows) * (kBoxH + kRowGap) + kColGap / 2;
  }
  p.band_top.push_back(top);
  return p;
}

void Graph(std::string& out, const RunView& run) {
  const auto parents = ParentsOf(run);
  const Layout l = LayOut(parents);
  const Placement at = Place(l);
  const int columns = static_cast<int>(std::min<size_t>(l.layers.size(), at.per_band));
  const int width = kMargin * 2 + columns * (kBoxW + kColGap) - kColGap;
  // Takes back the band gap and the row gap that Place added after the last row, then adds the
  // bottom margin. One band of 3 rows ends at 16 + 132 + 42 = 190, which gives a height of 150. An
  // empty graph comes out negative here and in width, so minimum sizes are applied when the svg
  // element is written.
  const int height = at.band_top.back() - kColGap / 2 - kRowGap + kMargin;

  out += fmt::format(R"(<div class="scroll"><svg id="dag" xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">)",
                     std::max(width, 200), std::max(height, 60));
  // Edges are written before the boxes because SVG paints in document order, so a line crossing a
  // box ends up behind it. An edge with a hidden end is left out, as there is no box of its own to
  // attach to.
  for (size_t i = 0; i < parents.size(); ++i) {
    if (!at.Visible(i)) continue;
    for (size_t p : parents[i]) {
      if (!at.Visible(p)) continue;
      // The line runs from the middle of the parent's right side to the middle of the child's left
      // side. For neighbouring columns 0 and 1 that is x 192 to 276, with both control points at
      // 234.
      int x1 = at.X(p) + kBoxW, y1 = at.Y(p) + kBoxH / 2, x2 = at.X(i), y2 = at.Y(i) + kBoxH / 2;
      // Within a band the curve bends halfway; into the next band it leaves
      // right and comes in from the left.
      int c1 = x2 > x1 ? (x1 + x2) / 2 : x1 + kColGap / 2, c2 = x2 > x1 ? (x1 + x2) / 2 : x2 - kColGap / 2;
      out += fmt::format(R"(<path class="edge{}" d="M{} {}C{} {} {} {} {} {}"/>)",
                         Blamed(run.Nodes[i], run.Nodes[p]) ? " blame" : "", x1, y1, c1, y1, c2,
                         y2, x2, y2);
    }
  }
  for (size_t i = 0; i < run.Nodes.size(); ++i) {
    if (!at.Visible(i)) continue;
    const NodeView& n = run.Nodes[i];
    const std::string shown = n.Shown();
    out += fmt::format(R"(<a href="#n-{}"><g class="node s-{}" data-id="{}" data-status="{}">)",
                       Esc(n.ID), Esc(shown), Esc(n.ID), Esc(shown));
    out += fmt::format("<title>{} — {}{}{}</title>", Esc(n.ID), Esc(shown),
                       n.Title.empty() ? "" : "\n", Esc(n.Title));
    out += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" rx="5"/>)", at.X(i), at.Y(i),
                       kBoxW, kBoxH);
    out += fmt::format(R"(<text x="{}" y="{}">{}</text></g></a>)", at.X(i) + 8, at.Y(i) + 19,
                       Esc(Shortened(n.ID, kLabelMax)));
  }
  for (const auto& layer : l.layers) {
    if (layer.size() <= kLayerShown) continue;
    // The node at index 39 is itself hidden, and its place is used for the summary box. That is
    // why the number shown is size - 40 + 1: a layer of 45 draws 39 nodes and says +6.
    const size_t first = layer[kLayerShown - 1];
    out += fmt::format(
        R"(<a href="#nodes"><g class="node s-pending more"><title>{} more nodes in this layer: see the table</title>)"
        R"(<rect x="{}" y="{}" width="{}" height="{}" rx="5"/><text x="{}" y="{}">+{} more</text></g></a>)",
        layer.size() - kLayerShown + 1, at.X(first), at.Y(first), kBoxW, kBoxH, at.X(first) + 8,
        at.Y(first) + 19, layer.size() - kLayerShown + 1);
  }
  out += "</svg></div>";
  out += R"(<p class="legend">)";
  // The CSS names its colours after the words, so the words make the classes.
  auto key = [&](std::string_view word) {
    out += fmt::format(R"(<span><i class="k-{}"></i>{}</span>)", word, word);
  };
  for (const model::StatusWord& w : model::kStatusWords) key(w.Text);
  key("running");
  key("pending");
  out += "</p>";
}

// For a run where nodes failed: each failing node with the start of its
// error, and the nodes skipped because of it.
void Wrong(std::string& out, const RunView& run) {
  const auto parents = ParentsOf(run);
  // Reverses the parent lists, because the walk below goes from a failed node down to what depends
  // on it.
  std::vector<std::vector<size_t>> children(run.Nodes.size());
  for (size_t i = 0; i < parents.size(); ++i)
    for (size_t p : parents[i]) children[p].push_back(i);
  std::string items;
  for (size_t root = 0; root < run.Nodes.size(); ++root) {
    const NodeView& r = run.Nodes[root];
    if (!Failed(r)) continue;
    // Walks down from the failed node along blamed edges only, so it stops at any child that was
    // not skipped. The root cannot come back into the list, since a failed node does not have the
    // skipped status. A node skipped below two failed roots is listed under both.
    std::vector<size_t> skipped, todo = {root};
    // Keeps a node that is reachable by several paths from being counted twice for the same root.
    std::vector<bool> seen(run.Nodes.size(), false);
    while (!todo.empty()) {
      size_t i = todo.back();
      todo.pop_back();
      for (size_t c : children[i]) {
        if (seen[c] || !Blamed(run.Nodes[c], run.Nodes[i])) continue;
        seen[c] = true;
        skipped.push_back(c);
        todo.push_back(c);
      }
    }
    std::string head;
    std::string_view rest = r.Error;
    // Takes up to three lines of the error. Without a further newline the rest is taken whole and
    // emptied, which ends the loop; the 600-byte limit below covers very long lines.
    for (int line = 0; line < 3 && !rest.empty(); ++line) {
      size_t nl = rest.find('\n');
      head += std::string(rest.substr(0, nl)) + "\n";
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
    items +=
        fmt::format(R"(<li data-root="{}"><a href="#n-{}">{}</a> <span class="status">{}</span>)",
                    Esc(r.ID), Esc(r.ID), Esc(r.ID), Esc(r.Status));
    if (!head.empty()) items += fmt::format("<pre>{}</pre>", Esc(Shortened(head, 600)));
    if (!skipped.empty()) {
      // The walk finds nodes depth first; sorting the indices puts them back in the run's own
      // order before the first 20 are shown.
      std::sort(skipped.begin(), skipped.end());
      items += fmt::format("{} node(s) skipped because of it:", skipped.size());
      for (size_t k = 0; k < std::min<size_t>(skipped.size(), 20); ++k)
        items += fmt::format(R"( <a href="#n-{}">{}</a>)", Esc(run.Nodes[skipped[k]].ID),
                             Esc(run.Nodes[skipped[k]].ID));
      if (skipped.size() > 20) items += fmt::format(" and {} more", skipped.size() - 20);
    }
    items += "</li>";
  }
  // Returns before writing anything, so a run without failed nodes has no such section at all.
  if (items.empty()) return;
  out += R"(<section class="wrong" id="wrong"><h2>What went wrong</h2><ul>)" + items + "</ul></section>";
}

void Timeline(std::string& out, const RunView& run) {
  // A start of 0 means unknown. The start moves back to the earliest first phase, so no node's
  // first bar begins left of the drawing area.
  int64_t start = run.start_ms, end = run.last_ms;
  for (const NodeView& n : run.Nodes)
    if (!n.phases.empty() && (start == 0 || n.phases.front().start_ms < start))
      start = n.phases.front().start_ms;
  // At least 1, so that px does not divide by zero when the run has no length.
  const double span = static_cast<double>(std::max<int64_t>(end - start, 1));
  // Maps a time to a horizontal position: the start lands at 190, the midpoint at 640 and the end
  // at 1090.
  auto px = [&](int64_t t) { return kLabelW + static_cast<double>(t - start) / span * kBarsW; };

  const int height = static_cast<int>(run.Nodes.size()) * kRowH + 24;
  out += fmt::format(R"(<div class="scroll"><svg id="timeline" xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">)",
                     kLabelW + kBarsW + 20, height);
  // Ticks at a round step, about ten of them at most.
  int64_t step = 1000;
  // Picks the first step that fits into the run at most ten times. For 45 minutes, a step of 2
  // minutes fits 22 times and one of 5 minutes 9 times, so ticks come every 5 minutes. A run too
  // long for every entry keeps the last step, one day.
  for (int64_t s : {1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000, 900000,
                    1800000, 3600000, 7200000, 14400000, 28800000, 86400000}) {
    step = s;
    if ((end - start) / s <= 10) break;
  }
  for (int64_t t = 0; t <= end - start; t += step) {
    out += fmt::format(R"(<line class="tick" x1="{0:.1f}" x2="{0:.1f}" y1="14" y2="{1}"/>)", px(start + t), height);
    // Tick labels stop 60 pixels before the right end, where the run's total duration is written
    // right-aligned.
    if (px(start + t) < kLabelW + kBarsW - 60)
      out += fmt::format(R"(<text x="{:.1f}" y="12">{}</text>)", px(start + t),
                         t ? Esc(Duration(t)) : "0");
  }
  out += fmt::format(R"(<text x="{}" y="12" text-anchor="end">{}</text>)", kLabelW + kBarsW,
                     Esc(Duration(end - start)));
  for (size_t i = 0; i < run.Nodes.size(); ++i) {
    const NodeView& n = run.Nodes[i];
    const int top = 20 + static_cast<int>(i) * kRowH;
    out +=
        fmt::format(R"(<text x="0" y="{}">{}</text>)", top + 11, Esc(Shortened(n.ID, kLabelMax)));
    for (size_t k = 0; k < n.phases.size(); ++k) {
      const Phase& p = n.phases[k];
      // A phase records only its start. It lasts until the next phase starts, or for the last one
      // until the node ended, or until the run's last known time if the node has no end. The bar
      // is at least one pixel wide so that very short phases stay visible.
      int64_t until =
          k + 1 < n.phases.size() ? n.phases[k + 1].start_ms : (n.end_ms ? n.end_ms : end);
      double x1 = px(p.start_ms), w = std::max(px(until) - x1, 1.0);
      // A node without a gate commits and pushes in what would be its
      // gate's time: no gate bar for it.
      const std::string state = p.state == "verifying" && !n.Verify ? "publishing" : p.state;
      // Attempts count from 0 and are shown from 1; a negative attempt means the phase belongs to
      // none, so no number is shown.
      std::string what =
          p.attempt >= 0 ? fmt::format("{} (attempt {})", state, p.attempt + 1) : state;
      std::string gate;
      // The gate's result is not stored with the phase but inferred. A later phase with a higher
      // attempt means this gate failed, even if the node passed in the end. Only for the last
      // phase does the node's final status decide; otherwise the result stays empty and the
      // tooltip says nothing about it.
      if (state == "verifying") {
        bool retried = false;
        for (size_t later = k + 1; later < n.phases.size(); ++later)
          retried = retried || n.phases[later].attempt > p.attempt;
        const std::optional<model::Status> status = model::ParseStatus(n.Status);
        const bool last = k + 1 == n.phases.size();
        if (retried || (last && status == model::Status::kVerifyFailed)) gate = "failed";
        else if (last && status && model::Passed(*status)) gate = "passed";
      }
      if (!gate.empty()) what += ", gate " + gate;
      if (auto said = n.gate_feedback.find(p.attempt);
          gate == "failed" && said != n.gate_feedback.end())
        what += " — " + said->second;
      out += fmt::format(
          R"(<rect class="p-{}{}" x="{:.1f}" y="{}" width="{:.1f}" height="{}"><title>{} — {}: {}</title></rect>)",
          Esc(state), gate == "failed" ? " gate-failed" : "", x1, top + 2, w, kRowH - 4, Esc(n.ID),
          Esc(what), Esc(Duration(until - p.start_ms)));
    }
    // What the agent was doing, as ticks over its bars.
    for (const Mark& m : n.marks)
      out += fmt::format(
          R"(<line class="mark" x1="{0:.1f}" x2="{0:.1f}" y1="{1}" y2="{2}"><title>{3} — {4}</title></line>)",
          px(m.at_ms), top, top + kRowH - 2, Esc(n.ID), Esc(m.note));
  }
  out += "</svg></div>";
  out += R"(<p class="legend"><span><i class="p-running"></i>setting up</span><span><i class="p-setting-up"></i>setup command</span><span><i class="p-implementing"></i>agent turn</span><span><i class="p-verifying"></i>gate (a red edge: it failed)</span><span><i class="p-publishing"></i>commit and push</span><span><i class="p-waiting"></i>waiting for a usage limit</span></p>)";
}

void LinkOrText(std::string& out, std::string_view url) {
  // Details writes its separator before calling this, so an empty address simply adds nothing.
  if (url.empty()) return;
  if (SafeLink(url))
    out += fmt::format(R"(<a href="{}">{}</a>)", Esc(url), Esc(url));
  else
    out += Esc(url);
}

// Writes a table with one row per node, then one article per node with the full error, changed
// files and output. The article's id is the target of the links in the graph, in the failure list
// and in the table.
void Details(std::string& out, const RunView& run) {
  out += "<table id=\"nodes\"><thead><tr><th>node</th><th>status</th><th>attempts</th><th>duration</th>"
         "<th>branch / pull request</th><th>reason</th></tr></thead><tbody>";
  for (const NodeView& n : run.Nodes) {
    int64_t began = n.phases.empty() ? 0 : n.phases.front().start_ms;
    // Blank unless both ends are known, since 0 stands for a missing time.
    std::string took = began && n.end_ms ? Duration(n.end_ms - began) : "";
    out += fmt::format(
        R"(<tr data-id="{}"><td><a href="#n-{}">{}</a></td><td class="status">{}{}</td><td>{}</td><td>{}</td><td>)",
        Esc(n.ID), Esc(n.ID), Esc(n.ID), Esc(n.Shown()), n.reused ? " (reused)" : "",
        n.reused ? "reused" : std::to_string(n.Attempts()), Esc(took));
    if (!n.PR.empty()) LinkOrText(out, n.PR);
    else
      out += Esc(n.Branch);
    std::string reason = Shortened(FirstLine(n.Error), 160);
    // Names the root cause only if the error does not already mention it in quotes. The search
    // covers the whole error, not just the shortened first line shown in this cell.
    if (!n.root.empty() && n.Error.find("\"" + n.root + "\"") == std::string::npos)
      reason += " · root: " + n.root;
    out += fmt::format("</td><td>{}</td></tr>", Esc(reason));
  }
  out += "</tbody></table>";

  for (const NodeView& n : run.Nodes) {
    out += fmt::format(
        R"(<article id="n-{}" data-status="{}"><h3>{} <span class="status">{}</span></h3>)",
        Esc(n.ID), Esc(n.Shown()), Esc(n.ID), Esc(n.Shown()));
    if (!n.Title.empty()) out += fmt::format("<p>{}</p>", Esc(n.Title));
    out += "<p>";
    if (!n.Branch.empty()) out += fmt::format("branch <code>{}</code> ", Esc(n.Branch));
    if (!n.PR.empty()) {
      out += "· pull request ";
      LinkOrText(out, n.PR);
    }
    if (!n.DependsOn.empty()) {
      out += " · after";
      for (const std::string& d : n.DependsOn)
        out += fmt::format(R"( <a href="#n-{}">{}</a>)", Esc(d), Esc(d));
    }
    if (n.reused)
      out += " · reused from an earlier run</p>";
    else out += fmt::format(" · {} attempt(s)</p>", n.Attempts());
    if (!n.Error.empty())
      out +=
          fmt::format("<details open><summary>Why it did not pass</summary><pre>{}</pre></details>",
                      Esc(n.Error));
    if (!n.Changed.empty()) {
      out += "<details><summary>Files changed</summary><pre>";
      for (const std::string& c : n.Changed) {
        // Appends straight to the page, which spares a temporary string for each file name.
        AppendEscaped(out, c);
        out += '\n';
      }
      out += "</pre></details>";
    }
    if (!n.output.empty())
      out += fmt::format("<details><summary>Agent output{}</summary><pre>{}</pre></details>",
                         n.output_cut ? " (the end of it)" : "", Esc(n.output));
    out += "</article>";
  }
}

std::string Summary(const RunView& run) {
  // An ordered map, so the counts appear in alphabetical order of the status word whatever the
  // order of the nodes.
  std::map<std::string, size_t> counts;
  bool cancelled = false;
  for (const NodeView& n : run.Nodes) {
    ++counts[n.Shown()];
    if (n.Error == "run cancelled") cancelled = true;
  }
  std::string out = R"(<p class="summary">)";
  for (const auto& [status, count] : counts)
    out += fmt::format(R"(<span class="s-count" data-status="{}">{} {}</span>)", Esc(status), count,
                       Esc(status));
  out += "</p>";
  // An error of the run itself replaces the other wording, even for a run marked as finished.
  std::string state =
      run.finished ? (cancelled ? "cancelled" : "finished") : "still running, or cut short";
  if (!run.RunError.empty()) state = fmt::format("failed to run: {}", run.RunError);
  bool failing = !run.RunError.empty();
  for (const NodeView& n : run.Nodes) failing = failing || Failed(n);
  // Full success is tested first, then failure. A run that was only cancelled has no node that
  // Failed accepts, so unless AllPassed holds it keeps the plain yellow banner.
  const char* tone = run.AllPassed() ? " ok" : failing ? " bad" : "";
  out += fmt::format(R"(<p class="banner{}" id="run-state">Run {}</p>)", tone, Esc(state));
  return out;
}

}  // namespace

// Works in a single pass over the input, so the ampersands it writes are not escaped again. Both
// kinds of quote are replaced because the result also goes into attribute values. The five
// characters are all ASCII, so the bytes of multi-byte UTF-8 characters pass through unchanged.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

// Decides whether LinkOrText makes a link or prints plain text. The comparison is case-sensitive
// and looks only at the prefix, so other schemes and relative paths appear as text.
bool SafeLink(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

std::string RenderHtml(const RunView& run) {
  std::string out;
  // A rough guess at the size to avoid repeated reallocation; the string still grows beyond it
  // when errors or agent output are long.
  out.reserve(4096 + run.Nodes.size() * 1024);
  // The policy forbids the page to load or run anything except inline styles. A script, image or
  // external stylesheet added to the report would be blocked until this line allows it.
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\">"
         "<meta name=\"viewport\" content=\"width=device-width\">";
  // The style sheet is passed as an argument and not as part of the format string, because its
  // braces would otherwise be read as placeholders.
  out += fmt::format("<title>Run report{}{}</title><style>{}</style></head><body>",
                     run.Repo.empty() ? "" : " — ", Esc(run.Repo), kStyle);
  out += "<h1>Run report</h1><p>";
  if (!run.Repo.empty()) out += fmt::format("<code>{}</code> ", Esc(run.Repo));
  if (!run.Base.empty()) out += fmt::format("from <code>{}</code> ", Esc(run.Base));
  out += fmt::format("· {} node(s)", run.Nodes.size());
  if (run.start_ms && run.last_ms)
    out += fmt::format(" · {}", Duration(run.last_ms - run.start_ms));
  out += "</p>";
  out += Summary(run);
  // A run that failed before it had nodes: its error is the whole story.
  if (run.Nodes.empty() && !run.RunError.empty()) {
    out += "</body></html>\n";
    return out;
  }
  // A run that has nodes gets every section, even if it also has a run error.
  Wrong(out, run);
  out += "<h2>Graph</h2>";
  Graph(out, run);
  out += "<h2>Timeline</h2>";
  Timeline(out, run);
  out += "<h2>Nodes</h2>";
  Details(out, run);
  out += "</body></html>\n";
  return out;
}

}  // namespace report
