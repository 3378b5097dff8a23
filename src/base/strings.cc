#include "base/strings.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/time_text.h"

namespace base {

std::pair<int, int> DecodeRune(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1)) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (cont(1) && cont(2)) {
      int r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      int r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {-1, 1};
}

namespace {

bool IsControlByte(unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f; }

void AppendHex(std::string& out, const char* prefix, unsigned v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int d = digits - 1; d >= 0; --d) out.push_back(kHex[(v >> (4 * d)) & 15]);
}

}  // namespace

std::optional<std::string> EscapedControls(std::string_view s) {
  // Plain text has neither control bytes nor bytes past ASCII, and is
  // passed on without a copy.
  size_t first = 0;
  while (first < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[first]);
    if (IsControlByte(c) || c >= 0x80) break;
    ++first;
  }
  if (first == s.size()) return std::nullopt;
  std::string out(s.substr(0, first));
  bool changed = false;
  for (size_t i = first; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (IsControlByte(c) && !(c == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
        AppendHex(out, "\\x", c, 2);
        changed = true;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r >= 0x80 && r <= 0x9f) {
      AppendHex(out, "\\u", static_cast<unsigned>(r), 4);
      changed = true;
    } else if (r < 0 && c <= 0x9f) {
      AppendHex(out, "\\x", c, 2);
      changed = true;
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  if (!changed) return std::nullopt;
  return out;
}

std::string EscapeControls(std::string_view s) {
  auto escaped = EscapedControls(s);
  return escaped ? std::move(*escaped) : std::string(s);
}

namespace {

bool IsUnicodeSpace(int r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space; control,
// format, private-use and separator runes other than ' ' are not printable.
bool IsPrint(int r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F) return false;
  if (r == 0x180E || r == 0x1680 || r == 0x3000) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if ((r >= 0xD800 && r <= 0xF8FF) || r == 0xFEFF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters in every plane
  if ((r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r < 0) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (!IsUnicodeSpace(r)) break;
    s.remove_prefix(static_cast<size_t>(n));
  }
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    auto [r, n] = DecodeRune(s.substr(start));
    if (start + static_cast<size_t>(n) != s.size()) {
      r = -1;
      n = 1;
    }
    if (!IsUnicodeSpace(r)) break;
    s.remove_suffix(static_cast<size_t>(n));
  }
  return s;
}

bool IsBlank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string OneLine(std::string_view text, size_t max) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out += line;
    if (!line.ends_with(':') || out.size() >= max) break;
  }
  if (out.size() > max) {
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string UtcTimeOfDay() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const hh_mm_ss of_day(now - floor<days>(now));
  return fmt::format("{:02}:{:02}:{:02}", of_day.hours().count(), of_day.minutes().count(),
                     of_day.seconds().count());
}

std::string UtcStamp() { return UtcStampOf(std::chrono::system_clock::now()); }

uint64_t Fnv1a(std::string_view data) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Edits from `a` to `b`: insertions, deletions, changes and swaps of
// neighbours, each one edit. Three rows of the table, so memory stays in
// proportion to the shorter side only.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t change = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], before[j - 2] + 1);
    }
    before.swap(prev);
    prev.swap(cur);
  }
  return prev[b.size()];
}

}  // namespace

std::optional<std::string> NearestChoice(std::string_view word,
                                         const std::vector<std::string>& choices) {
  // A long word from outside is nothing anyone misspelt by a letter or two.
  if (word.size() > 64) return std::nullopt;
  const std::string lower = Lower(word);
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const std::string& c : choices) {
    if (c == word) return std::nullopt;
    size_t d = EditDistance(lower, Lower(c));
    size_t allowed = c.size() <= 4 ? 1 : 2;
    if (d > allowed || (best && d >= best_distance)) continue;
    best = c;
    best_distance = d;
  }
  return best;
}

}  // namespace base
