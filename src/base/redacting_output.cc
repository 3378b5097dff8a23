#include "base/redacting_output.h"

#include <algorithm>

#include "base/strings.h"

namespace base {

namespace {
// What a piece of a long line keeps back beyond the longest secret: the
// start of a URL whose password has not arrived yet.
constexpr size_t kUrlLookback = 512;
}  // namespace

RedactingOutput::RedactingOutput(Output& inner, const Redactor& redactor, size_t max_pending,
                                 Controls controls)
    : inner_(inner), redactor_(redactor), max_pending_(max_pending), controls_(controls) {}

RedactingOutput::~RedactingOutput() { Flush(); }

void RedactingOutput::HandOn(std::string_view text) {
  if (text.empty()) return;
  if (controls_ == Controls::kEscape) {
    if (auto escaped = EscapedControls(text)) {
      inner_.Write(*escaped);
      return;
    }
  }
  inner_.Write(text);
}

void RedactingOutput::WriteMasked(std::string_view text) {
  if (text.empty()) return;
  if (auto masked = redactor_.Masked(text, Redactor::Format::kText)) {
    HandOn(*masked);
  } else {
    HandOn(text);
  }
}

void RedactingOutput::HandOnLongLine(std::string& pending) {
  std::string masked = redactor_.Mask(pending, Redactor::Format::kText);
  size_t keep = std::min(masked.size(), std::max(redactor_.LongestNeedle(), kUrlLookback));
  size_t cut = masked.size() - keep;
  // Back to the start of a UTF-8 sequence, so that the piece handed on
  // ends with whole characters.
  for (size_t back = 0; back < 3 && cut > 0 &&
                        (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80;
       ++back)
    --cut;
  HandOn(std::string_view(masked).substr(0, cut));
  pending = masked.substr(cut);
}

void RedactingOutput::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(std::this_thread::get_id());
  if (it == pending_.end()) {
    // The common case: whole lines with nothing held before them.
    size_t nl = bytes.rfind('\n');
    size_t whole = nl == std::string_view::npos ? 0 : nl + 1;
    WriteMasked(bytes.substr(0, whole));
    if (whole == bytes.size()) return;
    it = pending_.emplace(std::this_thread::get_id(), std::string(bytes.substr(whole))).first;
  } else {
    std::string& held = it->second;
    size_t nl = bytes.rfind('\n');
    if (nl != std::string_view::npos) {
      held.append(bytes.substr(0, nl + 1));
      WriteMasked(held);
      held.assign(bytes.substr(nl + 1));
    } else {
      held.append(bytes);
    }
  }
  if (it->second.size() > max_pending_) HandOnLongLine(it->second);
  if (it->second.empty()) pending_.erase(it);
}

void RedactingOutput::Flush() {
  std::lock_guard lock(mu_);
  for (auto& [id, held] : pending_) WriteMasked(held);
  pending_.clear();
}

}  // namespace base
