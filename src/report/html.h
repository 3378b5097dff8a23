// report/ — the HTML report of a run, read from its events.
//
// The report page: one self-contained HTML file (inline CSS and SVG, no
// script, and a content policy that forbids every outside resource), with
// the graph, a timeline of each node's attempts and gate runs, and each
// node's outcome, branch, pull request, feedback and output.
#pragma once

#include <string>
#include <string_view>

#include "report/run_view.h"

namespace report {

std::string RenderHtml(const RunView& run);

// Text made safe for HTML element content and attribute values.
void AppendEscaped(std::string& out, std::string_view s);

// Whether a pull request address may become a link: http(s) only, so that
// an address an agent made up cannot run script in the page.
bool SafeLink(std::string_view url);

}  // namespace report
