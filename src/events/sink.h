// events/ — the event stream: the events a run emits, encoded as NDJSON.
//
// The event stream: a Sink takes events (string-keyed JSON maps with a
// "type"); the Writer turns each into one NDJSON line.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/json.h"
#include "base/output.h"
#include "base/redact.h"

namespace events {

using Event = base::json::Object;

// Receives every event of a run; must accept calls from several threads.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Emit(Event& evt) = 0;
};

// The sink that drops everything.
Sink& Nop();

// Writes each event as one compact JSON line: "t" is added when absent
// (changing the caller's map), the line is encoded (and its secrets masked)
// outside the lock and handed to the output in one write under it. Failures
// are ignored.
class Writer : public Sink {
 public:
  // Also ignores SIGPIPE process-wide: a reader that goes away must not
  // kill the program through the next event.
  explicit Writer(base::Output& w);
  // Masks what `redactor` finds in every line; it must outlive the writer.
  Writer(base::Output& w, const base::Redactor& redactor);
  void Emit(Event& evt) override;

 private:
  std::mutex mu_;
  base::Output& w_;
  const base::Redactor* redactor_ = nullptr;
};

// The current UTC time as "2025-03-04T05:06:07.089Z" (milliseconds cut).
std::string Stamp();
// The same text for a given moment.
std::string StampOf(std::chrono::system_clock::time_point t);

}  // namespace events
