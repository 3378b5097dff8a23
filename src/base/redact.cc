#include "base/redact.h"

#include <string.h>

#include <algorithm>

#include "base/json.h"

namespace base {

namespace {

using Range = std::pair<size_t, size_t>;  // [begin, end) of a text to mask

// The escapes that JSON demands and nothing more, as most encoders write
// strings (ours adds HTML-safe ones; json::AppendQuoted).
std::string MinimalJsonEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string HtmlSafeJsonEscape(std::string_view s) {
  std::string quoted;
  json::AppendQuoted(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

uint32_t Hash4(const char* p, int bits) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return (v * 2654435761u) >> (32 - bits);
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Ends the authority part of a URL: the path, query or fragment begins, or
// the URL itself ends (white space, quotes, brackets of the text around it).
bool EndsAuthority(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c == 0x7f) return true;
  return strchr("/?#\"'<>`{}|^", c) != nullptr;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// scheme://user:password@host masks the password. A userinfo without a
// password is a user name, except in http(s) addresses, where a lone
// userinfo is how access tokens are given (https://<token>@host): masked
// there.
void FindUrlCredentials(std::string_view text, std::vector<Range>& hits) {
  // Most text has no @ at all, and memchr finds that out fastest.
  if (memchr(text.data(), '@', text.size()) == nullptr) return;
  constexpr std::string_view kSep = "://";
  for (size_t p = text.find(kSep); p != std::string_view::npos; p = text.find(kSep, p + 1)) {
    size_t scheme_start = p;
    while (scheme_start > 0 && IsSchemeChar(text[scheme_start - 1])) --scheme_start;
    size_t a = p + kSep.size(), e = a;
    while (e < text.size() && !EndsAuthority(text[e])) ++e;
    size_t at = text.substr(a, e - a).rfind('@');
    if (at == std::string_view::npos) continue;
    at += a;
    size_t colon = text.substr(a, at - a).find(':');
    if (colon != std::string_view::npos) {
      if (a + colon + 1 < at) hits.emplace_back(a + colon + 1, at);
      continue;
    }
    std::string scheme = LowerAscii(text.substr(scheme_start, p - scheme_start));
    if ((scheme == "http" || scheme == "https") && a < at) hits.emplace_back(a, at);
  }
}

// For each of the sorted positions, the number of the JSON string literal
// it lies in at a character boundary (not inside an escape sequence), or -1
// when it lies outside every string or inside an escape.
std::vector<int64_t> StringSlots(std::string_view json, const std::vector<size_t>& positions) {
  std::vector<int64_t> slots(positions.size(), -1);
  size_t q = 0;
  int64_t strings = 0;
  bool in = false;
  for (size_t i = 0; q < positions.size(); ) {
    while (q < positions.size() && positions[q] < i) ++q;  // inside an escape: -1
    while (q < positions.size() && positions[q] == i) slots[q++] = in ? strings : -1;
    if (i >= json.size()) break;
    char c = json[i];
    if (in && c == '\\') {
      i += i + 1 < json.size() && json[i + 1] == 'u' ? 6 : 2;
    } else {
      if (c == '"') {
        if (!in) ++strings;
        in = !in;
      }
      ++i;
    }
  }
  return slots;
}

// Keeps the hits that lie inside one string literal and start and end at
// character boundaries: replacing them keeps the JSON valid.
void KeepInsideStrings(std::string_view json, std::vector<Range>& hits) {
  std::vector<size_t> positions;
  for (const auto& [b, e] : hits) {
    positions.push_back(b);
    positions.push_back(e);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<int64_t> slots = StringSlots(json, positions);
  auto slot_of = [&](size_t pos) {
    return slots[std::lower_bound(positions.begin(), positions.end(), pos) - positions.begin()];
  };
  std::erase_if(hits, [&](const Range& r) {
    int64_t s = slot_of(r.first);
    return s < 0 || s != slot_of(r.second);
  });
}

}  // namespace

Redactor::Redactor(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.size() < kMinSecretLength) continue;
    std::vector<std::string_view> parts{s};
    // Streams are masked line by line, so each line of a value that spans
    // lines is a secret of its own.
    if (s.find_first_of("\r\n") != std::string::npos) {
      for (size_t at = 0; at <= s.size();) {
        size_t nl = std::min(s.find('\n', at), s.size());
        std::string_view line = std::string_view(s).substr(at, nl - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() >= kMinSecretLength) parts.push_back(line);
        at = nl + 1;
      }
    }
    for (std::string_view p : parts) {
      AddNeedle(std::string(p));
      AddNeedle(MinimalJsonEscape(p));
      AddNeedle(HtmlSafeJsonEscape(p));
    }
  }
  std::sort(needles_.begin(), needles_.end());
  needles_.erase(std::unique(needles_.begin(), needles_.end()), needles_.end());
  BuildSkipTable();
}

void Redactor::AddNeedle(std::string needle) { needles_.push_back(std::move(needle)); }

void Redactor::BuildSkipTable() {
  if (needles_.empty()) return;
  window_ = SIZE_MAX;
  for (const std::string& n : needles_) {
    window_ = std::min(window_, n.size());
    longest_ = std::max(longest_, n.size());
  }
  // A window whose last four bytes occur nowhere in a needle's first
  // window_ bytes can move past them all.
  uint8_t far = static_cast<uint8_t>(std::min<size_t>(window_ - 3, 255));
  shift_.fill(far);
  for (const std::string& n : needles_) {
    for (size_t j = 0; j + 4 <= window_; ++j) {
      uint8_t& s = shift_[Hash4(n.data() + j, kHashBits)];
      s = static_cast<uint8_t>(std::min<size_t>(s, window_ - 4 - j));
    }
    needle_tails_.push_back(Hash4(n.data() + window_ - 4, kHashBits));
  }
}

void Redactor::FindNeedles(std::string_view text, std::vector<Range>& hits) const {
  if (needles_.empty()) return;
  const char* t = text.data();
  for (size_t pos = 0; pos + window_ <= text.size();) {
    uint32_t h = Hash4(t + pos + window_ - 4, kHashBits);
    if (uint8_t s = shift_[h]; s != 0) {
      pos += s;
      continue;
    }
    for (size_t i = 0; i < needles_.size(); ++i) {
      const std::string& n = needles_[i];
      if (needle_tails_[i] == h && text.size() - pos >= n.size() &&
          memcmp(t + pos, n.data(), n.size()) == 0)
        hits.emplace_back(pos, pos + n.size());
    }
    ++pos;
  }
}

std::optional<std::string> Redactor::Masked(std::string_view text, Format format) const {
  std::vector<Range> hits;
  FindNeedles(text, hits);
  FindUrlCredentials(text, hits);
  if (hits.empty()) return std::nullopt;
  if (format == Format::kJsonLine) {
    KeepInsideStrings(text, hits);
    if (hits.empty()) return std::nullopt;
  }
  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < hits.size();) {
    size_t begin = hits[i].first, end = hits[i].second;
    // Overlapping and touching occurrences become one mask.
    for (++i; i < hits.size() && hits[i].first <= end; ++i) end = std::max(end, hits[i].second);
    out.append(text.substr(copied, begin - copied));
    out.append(kMask);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string Redactor::Mask(std::string_view text, Format format) const {
  auto m = Masked(text, format);
  return m ? std::move(*m) : std::string(text);
}

Redactor Redactor::FromEnvironment(const char* const* envp) {
  std::vector<std::string> secrets;
  for (; envp && *envp; ++envp) {
    std::string_view kv = *envp;
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos || !NameLooksSecret(kv.substr(0, eq))) continue;
    secrets.emplace_back(kv.substr(eq + 1));
  }
  return Redactor(secrets);
}

bool Redactor::NameLooksSecret(std::string_view name) {
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PASSPHRASE",
                                  "CREDENTIAL", "PRIVATE"})
    if (upper.find(word) != std::string::npos) return true;
  // Short words that also begin harmless ones (PATH, PATTERN, PASSENGER,
  // AUTHOR) count only as a whole part of the name.
  std::vector<std::string_view> parts;
  for (size_t at = 0; at < upper.size();) {
    size_t end = at;
    while (end < upper.size() && ((upper[end] >= 'A' && upper[end] <= 'Z') ||
                                  (upper[end] >= '0' && upper[end] <= '9')))
      ++end;
    if (end > at) parts.push_back(std::string_view(upper).substr(at, end - at));
    at = end + 1;
  }
  // SSH_AUTH_SOCK names a socket, no secret.
  const bool socket = !parts.empty() && parts.back() == "SOCK";
  for (std::string_view part : parts)
    if (part == "PAT" || part == "PASS" || (part == "AUTH" && !socket)) return true;
  return false;
}

}  // namespace base
