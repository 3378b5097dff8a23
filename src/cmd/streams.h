// Standard output and standard error as the modes write them: the values of
// environment variables whose names look secret, and URL passwords, go out
// as *** (base::Redactor), the way CI systems mask their logs. What the
// agents are given is not masked; they run in the same environment.
#pragma once

#include <string>

#include "base/redact.h"
#include "base/redacting_output.h"

namespace cmd {

// The masker of this process's environment, built on first use.
const base::Redactor& Secrets();

// Standard error, masked line by line: log lines, "fatal:" lines and the
// standard error of the child processes that the modes pass on. Control
// characters in them are shown escaped (base::EscapeControls): much of it
// is agents' text, which must not drive the terminal.
base::RedactingOutput& LogOutput();

// Standard error, masked, with control characters passed as they are: for
// lines the worker composes itself with terminal colours, whose text from
// outside has been escaped already (the progress lines).
base::RedactingOutput& PaintedLog();

// Writes `line` and a line feed to standard output in one write, masked: a
// JSON object line as JSON, so that it stays JSON; any other as text.
void WriteOutLine(std::string line);

}  // namespace cmd
