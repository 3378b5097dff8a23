#include "report/html.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "report/layout.h"

namespace report {

namespace {

constexpr int kBoxW = 176, kBoxH = 30, kColGap = 84, kRowGap = 14, kMargin = 16;
constexpr int kLabelW = 190, kBarsW = 900, kRowH = 16;
constexpr size_t kLabelMax = 24;

constexpr std::string_view kStyle = R"css(
body{font:14px/1.4 system-ui,sans-serif;margin:0 24px 48px;color:#1d1d1f;background:#fafafa}
h1{font-size:22px;margin:20px 0 4px}h2{font-size:17px;margin:28px 0 8px}
.summary span{display:inline-block;margin-right:14px}
.banner{padding:6px 10px;border-radius:4px;background:#fff3cd;display:inline-block;margin:6px 0}
.scroll{overflow:auto;max-height:80vh;border:1px solid #ddd;background:#fff}
svg text{font:12px ui-monospace,monospace}
.node rect{stroke:#333;stroke-width:1}.node text{fill:#fff}
.edge{fill:none;stroke:#888;stroke-width:1.2}
.s-done,.k-done{--c:#2e7d32}.s-empty,.k-empty{--c:#757575}
.s-verify-failed,.k-verify-failed{--c:#e65100}.s-failed,.k-failed{--c:#c62828}
.s-skipped,.k-skipped{--c:#bdbdbd}.s-pending,.k-pending{--c:#fff}
.s-running,.s-setting-up,.s-implementing,.s-verifying,.k-running{--c:#1565c0}
.s-skipped text,.s-pending text{fill:#333}
.p-running{--c:#90a4ae}.p-setting-up{--c:#f9a825}.p-implementing{--c:#1e88e5}.p-verifying{--c:#8e24aa}
#timeline line.mark{stroke:#212121;stroke-width:1.5}
.node rect,#timeline rect{fill:var(--c)}.legend i{background:var(--c)}
.legend span{display:inline-block;margin-right:12px}.legend i{display:inline-block;width:12px;height:12px;margin-right:4px;border:1px solid #333;vertical-align:-2px}
table{border-collapse:collapse;background:#fff}td,th{border:1px solid #ddd;padding:3px 8px;text-align:left;vertical-align:top}
.status{font-weight:600}
article{background:#fff;border:1px solid #ddd;border-radius:4px;padding:8px 12px;margin:10px 0}
article h3{margin:0 0 4px;font-size:15px}
pre{white-space:pre-wrap;word-break:break-word;background:#f4f4f4;padding:8px;max-height:420px;overflow:auto}
)css";

std::string esc(std::string_view s) {
  std::string out;
  AppendEscaped(out, s);
  return out;
}

std::string shortened(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max - 1;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…", s.substr(0, cut));
}

std::string duration(int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms < 1000) return fmt::format("{} ms", ms);
  int64_t s = ms / 1000;
  if (s < 60) return fmt::format("{}.{} s", s, (ms % 1000) / 100);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s / 60) % 60);
}

std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

std::vector<std::vector<size_t>> ParentsOf(const RunView& run) {
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < run.Nodes.size(); ++i) index.emplace(run.Nodes[i].ID, i);
  std::vector<std::vector<size_t>> parents(run.Nodes.size());
  for (size_t i = 0; i < run.Nodes.size(); ++i) {
    for (const std::string& dep : run.Nodes[i].DependsOn) {
      auto it = index.find(dep);
      if (it == index.end() || it->second == i) continue;
      auto& ps = parents[i];
      if (std::find(ps.begin(), ps.end(), it->second) == ps.end()) ps.push_back(it->second);
    }
  }
  return parents;
}

void graph(std::string& out, const RunView& run) {
  const auto parents = ParentsOf(run);
  const Layout l = LayOut(parents);
  size_t tallest = 0;
  for (const auto& layer : l.Layers) tallest = std::max(tallest, layer.size());
  const int width = kMargin * 2 + static_cast<int>(l.Layers.size()) * (kBoxW + kColGap) - kColGap;
  const int height = kMargin * 2 + static_cast<int>(tallest) * (kBoxH + kRowGap) - kRowGap;
  auto x = [&](size_t i) { return kMargin + static_cast<int>(l.Layer[i]) * (kBoxW + kColGap); };
  auto y = [&](size_t i) { return kMargin + static_cast<int>(l.Position[i]) * (kBoxH + kRowGap); };

  out += fmt::format(R"(<div class="scroll"><svg id="dag" xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">)",
                     std::max(width, 200), std::max(height, 60));
  for (size_t i = 0; i < parents.size(); ++i) {
    for (size_t p : parents[i]) {
      int x1 = x(p) + kBoxW, y1 = y(p) + kBoxH / 2, x2 = x(i), y2 = y(i) + kBoxH / 2;
      int mid = (x1 + x2) / 2;
      out += fmt::format(R"(<path class="edge" d="M{} {}C{} {} {} {} {} {}"/>)", x1, y1, mid, y1, mid,
                         y2, x2, y2);
    }
  }
  for (size_t i = 0; i < run.Nodes.size(); ++i) {
    const NodeView& n = run.Nodes[i];
    const std::string shown = n.Shown();
    out += fmt::format(R"(<a href="#n-{}"><g class="node s-{}" data-id="{}" data-status="{}">)",
                       esc(n.ID), esc(shown), esc(n.ID), esc(shown));
    out += fmt::format("<title>{} — {}{}{}</title>", esc(n.ID), esc(shown),
                       n.Title.empty() ? "" : "\n", esc(n.Title));
    out += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" rx="5"/>)", x(i), y(i), kBoxW, kBoxH);
    out += fmt::format(R"(<text x="{}" y="{}">{}</text></g></a>)", x(i) + 8, y(i) + 19,
                       esc(shortened(n.ID, kLabelMax)));
  }
  out += "</svg></div>";
  out += R"(<p class="legend">)";
  for (const char* s : {"done", "empty", "verify-failed", "failed", "skipped", "running", "pending"})
    out += fmt::format(R"(<span><i class="k-{}"></i>{}</span>)", s, s);
  out += "</p>";
}

void timeline(std::string& out, const RunView& run) {
  int64_t start = run.StartMs, end = run.LastMs;
  for (const NodeView& n : run.Nodes)
    if (!n.Phases.empty() && (start == 0 || n.Phases.front().StartMs < start)) start = n.Phases.front().StartMs;
  const double span = static_cast<double>(std::max<int64_t>(end - start, 1));
  auto px = [&](int64_t t) { return kLabelW + static_cast<double>(t - start) / span * kBarsW; };

  const int height = static_cast<int>(run.Nodes.size()) * kRowH + 24;
  out += fmt::format(R"(<div class="scroll"><svg id="timeline" xmlns="http://www.w3.org/2000/svg" width="{}" height="{}">)",
                     kLabelW + kBarsW + 20, height);
  out += fmt::format(R"(<text x="{}" y="12">0</text><text x="{}" y="12" text-anchor="end">{}</text>)", kLabelW,
                     kLabelW + kBarsW, esc(duration(end - start)));
  for (size_t i = 0; i < run.Nodes.size(); ++i) {
    const NodeView& n = run.Nodes[i];
    const int top = 20 + static_cast<int>(i) * kRowH;
    out += fmt::format(R"(<text x="0" y="{}">{}</text>)", top + 11, esc(shortened(n.ID, kLabelMax)));
    for (size_t k = 0; k < n.Phases.size(); ++k) {
      const Phase& p = n.Phases[k];
      int64_t until = k + 1 < n.Phases.size() ? n.Phases[k + 1].StartMs : (n.EndMs ? n.EndMs : end);
      double x1 = px(p.StartMs), w = std::max(px(until) - x1, 1.0);
      std::string what = p.Attempt >= 0 ? fmt::format("{} (attempt {})", p.State, p.Attempt + 1) : p.State;
      out += fmt::format(R"(<rect class="p-{}" x="{:.1f}" y="{}" width="{:.1f}" height="{}"><title>{} — {}: {}</title></rect>)",
                         esc(p.State), x1, top + 2, w, kRowH - 4, esc(n.ID), esc(what),
                         esc(duration(until - p.StartMs)));
    }
    // What the agent was doing, as ticks over its bars.
    for (const Mark& m : n.Marks)
      out += fmt::format(R"(<line class="mark" x1="{0:.1f}" x2="{0:.1f}" y1="{1}" y2="{2}"><title>{3} — {4}</title></line>)",
                         px(m.AtMs), top, top + kRowH - 2, esc(n.ID), esc(m.Note));
  }
  out += "</svg></div>";
  out += R"(<p class="legend"><span><i class="p-running"></i>setting up</span><span><i class="p-setting-up"></i>setup command</span><span><i class="p-implementing"></i>agent turn</span><span><i class="p-verifying"></i>gate</span></p>)";
}

void LinkOrText(std::string& out, std::string_view url) {
  if (url.empty()) return;
  if (SafeLink(url)) out += fmt::format(R"(<a href="{}">{}</a>)", esc(url), esc(url));
  else out += esc(url);
}

void details(std::string& out, const RunView& run) {
  out += "<table><thead><tr><th>node</th><th>status</th><th>attempts</th><th>duration</th>"
         "<th>branch / pull request</th><th>reason</th></tr></thead><tbody>";
  for (const NodeView& n : run.Nodes) {
    int64_t began = n.Phases.empty() ? 0 : n.Phases.front().StartMs;
    std::string took = began && n.EndMs ? duration(n.EndMs - began) : "";
    out += fmt::format(R"(<tr data-id="{}"><td><a href="#n-{}">{}</a></td><td class="status">{}{}</td><td>{}</td><td>{}</td><td>)",
                       esc(n.ID), esc(n.ID), esc(n.ID), esc(n.Shown()), n.Reused ? " (reused)" : "",
                       n.Attempts(), esc(took));
    if (!n.PR.empty()) LinkOrText(out, n.PR);
    else out += esc(n.Branch);
    out += fmt::format("</td><td>{}</td></tr>", esc(shortened(FirstLine(n.Error), 160)));
  }
  out += "</tbody></table>";

  for (const NodeView& n : run.Nodes) {
    out += fmt::format(R"(<article id="n-{}" data-status="{}"><h3>{} <span class="status">{}</span></h3>)",
                       esc(n.ID), esc(n.Shown()), esc(n.ID), esc(n.Shown()));
    if (!n.Title.empty()) out += fmt::format("<p>{}</p>", esc(n.Title));
    out += "<p>";
    if (!n.Branch.empty()) out += fmt::format("branch <code>{}</code> ", esc(n.Branch));
    if (!n.PR.empty()) {
      out += "· pull request ";
      LinkOrText(out, n.PR);
    }
    if (!n.DependsOn.empty()) {
      out += " · after";
      for (const std::string& d : n.DependsOn) out += fmt::format(R"( <a href="#n-{}">{}</a>)", esc(d), esc(d));
    }
    out += fmt::format(" · {} attempt(s)</p>", n.Attempts());
    if (!n.Error.empty())
      out += fmt::format("<details open><summary>Why it did not pass</summary><pre>{}</pre></details>",
                         esc(n.Error));
    if (!n.Changed.empty()) {
      out += "<details><summary>Files changed</summary><pre>";
      for (const std::string& c : n.Changed) {
        AppendEscaped(out, c);
        out += '\n';
      }
      out += "</pre></details>";
    }
    if (!n.Output.empty())
      out += fmt::format("<details><summary>Agent output{}</summary><pre>{}</pre></details>",
                         n.OutputCut ? " (the end of it)" : "", esc(n.Output));
    out += "</article>";
  }
}

std::string summary(const RunView& run) {
  std::map<std::string, size_t> counts;
  bool cancelled = false;
  for (const NodeView& n : run.Nodes) {
    ++counts[n.Shown()];
    if (n.Error == "run cancelled") cancelled = true;
  }
  std::string out = R"(<p class="summary">)";
  for (const auto& [status, count] : counts)
    out += fmt::format(R"(<span class="s-count" data-status="{}">{} {}</span>)", esc(status), count, esc(status));
  out += "</p>";
  std::string state = run.Finished ? (cancelled ? "cancelled" : "finished") : "still running, or cut short";
  if (!run.RunError.empty()) state = fmt::format("failed to run: {}", run.RunError);
  out += fmt::format(R"(<p class="banner" id="run-state">Run {}</p>)", esc(state));
  return out;
}

}  // namespace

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

bool SafeLink(std::string_view url) {
  return url.starts_with("https://") || url.starts_with("http://");
}

std::string RenderHtml(const RunView& run) {
  std::string out;
  out.reserve(4096 + run.Nodes.size() * 1024);
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\">"
         "<meta name=\"viewport\" content=\"width=device-width\">";
  out += fmt::format("<title>Run report{}{}</title><style>{}</style></head><body>",
                     run.Repo.empty() ? "" : " — ", esc(run.Repo), kStyle);
  out += "<h1>Run report</h1><p>";
  if (!run.Repo.empty()) out += fmt::format("<code>{}</code> ", esc(run.Repo));
  if (!run.Base.empty()) out += fmt::format("from <code>{}</code> ", esc(run.Base));
  out += fmt::format("· {} node(s)", run.Nodes.size());
  if (run.StartMs && run.LastMs) out += fmt::format(" · {}", duration(run.LastMs - run.StartMs));
  out += "</p>";
  out += summary(run);
  out += "<h2>Graph</h2>";
  graph(out, run);
  out += "<h2>Timeline</h2>";
  timeline(out, run);
  out += "<h2>Nodes</h2>";
  details(out, run);
  out += "</body></html>\n";
  return out;
}

}  // namespace report
