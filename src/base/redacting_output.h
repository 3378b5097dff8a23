// An Output that masks secrets in what passes through it, a line at a time,
// for log lines and the standard error of child processes passed on to ours.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/output.h"
#include "base/redact.h"

namespace base {

// Child processes write in pieces of any size, so a secret can arrive split
// over two writes: each writer's bytes are held until a line is complete,
// then masked and handed on (complete lines in one write). Writers are told
// apart by thread, since a child's output is pumped on the thread that runs
// it; several children at once therefore never join their half lines. A
// line longer than `max_pending` is handed on in masked pieces, each keeping
// back enough bytes for an occurrence that has only begun.
class RedactingOutput : public Output {
 public:
  static constexpr size_t kDefaultMaxPending = 64 * 1024;

  // What becomes of control characters in what is handed on.
  enum class Controls {
    kPass,
    // Shown escaped (EscapeControls), after masking: for a terminal, where
    // outside text must not set the title or rewrite lines.
    kEscape,
  };

  RedactingOutput(Output& inner, const Redactor& redactor,
                  size_t max_pending = kDefaultMaxPending, Controls controls = Controls::kPass);
  // Hands on what is still held.
  ~RedactingOutput() override;
  RedactingOutput(const RedactingOutput&) = delete;
  RedactingOutput& operator=(const RedactingOutput&) = delete;

  void Write(std::string_view bytes) override;
  // Hands on every half line still held, masked: the end of a run, when no
  // more of them will come.
  void Flush();

 private:
  void WriteMasked(std::string_view text);
  void HandOn(std::string_view text);
  void HandOnLongLine(std::string& pending);

  Output& inner_;
  const Redactor& redactor_;
  const size_t max_pending_;
  const Controls controls_;
  std::mutex mu_;
  std::map<std::thread::id, std::string> pending_;  // only non-empty ones
};

}  // namespace base
