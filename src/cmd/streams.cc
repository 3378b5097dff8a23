/*
 * Sends output through one shared masker: two standard error writers, which differ in how they
 * treat control characters, and a line writer for standard output.
 */
#include "cmd/streams.h"

#include "base/output.h"

extern char** environ;

namespace cmd {

const base::Redactor& Secrets() {
  static const base::Redactor kSecrets = base::Redactor::FromEnvironment(environ);
  return kSecrets;
}

base::RedactingOutput& LogOutput() {
  static base::RedactingOutput log(base::Stderr(), Secrets(),
                                   base::RedactingOutput::kDefaultMaxPending,
                                   base::RedactingOutput::Controls::kEscape);
  return log;
}

base::RedactingOutput& PaintedLog() {
  static base::RedactingOutput log(base::Stderr(), Secrets());
  return log;
}

void WriteOutLine(std::string line) {
  // Only the first character decides, so an object after a leading space is masked as text.
  auto format = line.starts_with('{') ? base::Redactor::Format::kJsonLine
                                      : base::Redactor::Format::kText;
  // With no result, the line goes out as it came.
  if (auto masked = Secrets().Masked(line, format)) line = std::move(*masked);
  line += '\n';
  base::Stdout().Write(line);
}

}  // namespace cmd
