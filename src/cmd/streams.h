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
// standard error of the child processes that the modes pass on.
base::RedactingOutput& LogOutput();

// Writes `line` and a line feed to standard output in one write, masked: a
// JSON object line as JSON, so that it stays JSON; any other as text.
void WriteOutLine(std::string line);

}  // namespace cmd
