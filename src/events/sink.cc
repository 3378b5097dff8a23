#include "events/sink.h"

#include <cstdint>
#include <utility>

#include "base/subprocess.h"
#include "base/time_text.h"

namespace events {

namespace {

class NopSink : public Sink {
 public:
  void Emit(Event&) override {}
};

// Encodes the map in place: wrapping it in a json::Value would copy every
// event on the hot path of agent output.
void EncodeEvent(std::string& out, const Event& evt) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : evt) {
    if (!first) out.push_back(',');
    first = false;
    base::json::AppendQuoted(out, k);
    out.push_back(':');
    base::json::EncodeTo(out, v);
  }
  out.push_back('}');
}

void PutDigits(char* p, int64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Sink& Nop() {
  static NopSink nop;
  return nop;
}

Writer::Writer(base::Output& w) : w_(w) { base::IgnoreSigpipe(); }

Writer::Writer(base::Output& w, const base::Redactor& redactor) : Writer(w) {
  redactor_ = &redactor;
}

void Writer::Emit(Event& evt) {
  if (evt.find("t") == evt.end()) evt.emplace("t", Stamp());
  // Each thread keeps its encoding buffer, so a steady stream of small
  // events allocates nothing; a one-off huge event is not kept around.
  thread_local std::string line;
  line.clear();
  EncodeEvent(line, evt);
  if (redactor_) {
    if (auto masked = redactor_->Masked(line, base::Redactor::Format::kJsonLine))
      line = std::move(*masked);
  }
  line.push_back('\n');
  {
    std::lock_guard lock(mu_);
    w_.Write(line);
  }
  if (line.capacity() > (1u << 20)) std::string().swap(line);
}

std::string StampOf(std::chrono::system_clock::time_point t) { return base::UtcStampOf(t); }

std::string Stamp() {
  // Events come in bursts: the date and time of day change once a second, so
  // each thread formats them once a second and only fills in the millis.
  using namespace std::chrono;
  thread_local sys_seconds cached_second = sys_seconds::min();
  thread_local std::string cached;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto second = floor<seconds>(now);
  if (second != cached_second) {
    cached = StampOf(second);
    cached_second = second;
  }
  std::string s = cached;
  PutDigits(&s[20], (now - second).count(), 3);
  return s;
}

}  // namespace events
