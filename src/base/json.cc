/*
 * Writes JSON text from two kinds of tree, the program's own Value and nlohmann::json, and parses
 * and reads incoming JSON. Both writers share AppendQuoted and AppendDouble, so strings and
 * doubles look the same from either tree. Value is walked by the recursive visitors Compact and
 * Indented, nlohmann::json by a loop with its own stack. Incoming text must pass a bracket count
 * before the parser sees it, and parser exceptions become error results. Lookups that return
 * pointers point into the document, so they last only while it lives unchanged.
 */
#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace base::json {

// Field order counts: records holding the same pairs in another order are unequal.
bool operator==(const Record& a, const Record& b) { return a.fields == b.fields; }
// The variant compares the held alternative first, so the integer 1 and the double 1.0 are
// unequal. Nested arrays, maps and records recurse through here.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

namespace {
// ASCII bytes written as they are: printable, and neither a quote, a
// backslash, <, > nor &.
constexpr std::array<bool, 256> KPlainBytes() {
  std::array<bool, 256> t{};
  // 0x7f falls inside the range and is written raw. Bytes from 0x80 on stay false, which sends
  // them to the UTF-8 decoding in AppendQuoted.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}
constexpr std::array<bool, 256> kPlain = KPlainBytes();
}  // namespace

// Copies the input in runs: bytes from start up to i are pending, and flush appends them just
// before an escape and once at the end. Each branch that writes an escape must therefore move
// start past the input it replaced, or those bytes would be written twice.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    // Runs of bytes that need no escape are the common case: skip them by table.
    while (i < s.size() && kPlain[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      start = ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s.substr(i));
    if (r < 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(n);
      start = i;
    } else {
      // A valid character stays in the pending run, so start is left alone.
      i += static_cast<size_t>(n);
    }
  }
  flush(i);
  out.push_back('"');
}

void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) d = 0;  // JSON has no form for these; never decoded
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 and would otherwise take the exponent form.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t n = s.size();
  // to_chars pads the exponent to two digits. For "1e-07", n is 5, the first three characters
  // "1e-" are kept and the final 7 is added. Positive exponents start at 21 here, so they have no
  // padding to remove.
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    // e-07 → e-7
    out.append(s.substr(0, n - 2));
    out.push_back(s[n - 1]);
    return;
  }
  out.append(s);
}

namespace {

// Visitor for the compact form. It calls itself through std::visit for nested values, so call
// depth grows with the nesting of the Value.
struct Compact {
  std::string& out;
  void operator()(std::nullptr_t) { out += "null"; }
  void operator()(bool b) { out += b ? "true" : "false"; }
  void operator()(int64_t i) {
    // The longest int64_t, -9223372036854775808, takes 20 characters. Integers held in a Value are
    // written exactly, not by way of a double.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
  }
  void operator()(double d) { AppendDouble(out, d); }
  void operator()(const std::string& s) { AppendQuoted(out, s); }
  void operator()(const Array& a) {
    out.push_back('[');
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out.push_back(',');
      std::visit(*this, a[i].Get());
    }
    out.push_back(']');
  }
  // Serves both the sorted map and the record's vector of pairs, writing members in the
  // container's own order. A key repeated in a record is written each time.
  template <typename Members>
  void EmitMembers(const Members& m) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      AppendQuoted(out, k);
      out.push_back(':');
      std::visit(*this, v.Get());
    }
    out.push_back('}');
  }
  void operator()(const Object& o) { EmitMembers(o); }
  void operator()(const Record& r) { EmitMembers(r.fields); }
};

struct Indented {
  std::string& out;
  int depth = 0;
  void Newline() {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  }
  // Takes the alternatives without an overload of their own below; for Array, Object and Record
  // the non-template overloads win.
  template <typename T>
  void operator()(const T& scalar) {
    Compact{out}(scalar);
  }
  void operator()(const Array& a) {
    if (a.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    ++depth;
    for (size_t i = 0; i < a.size(); ++i) {
      if (i) out.push_back(',');
      Newline();
      std::visit(*this, a[i].Get());
    }
    // Lowered before the last Newline so that the closing bracket lines up with the line that
    // opened it.
    --depth;
    Newline();
    out.push_back(']');
  }
  template <typename Members>
  void EmitMembers(const Members& m) {
    if (m.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    ++depth;
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out.push_back(',');
      first = false;
      Newline();
      AppendQuoted(out, k);
      out += ": ";
      std::visit(*this, v.Get());
    }
    --depth;
    Newline();
    out.push_back('}');
  }
  void operator()(const Object& o) { EmitMembers(o); }
  void operator()(const Record& r) { EmitMembers(r.fields); }
};

}  // namespace

void EncodeTo(std::string& out, const Value& v) { std::visit(Compact{out}, v.Get()); }

std::string Encode(const Value& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

std::string EncodeIndented(const Value& v) {
  std::string out;
  std::visit(Indented{out}, v.Get());
  return out;
}

namespace {

// A value that is neither an array nor a map.
void EncodeScalar(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      // Integers beyond 2^53 may lose digits here: 123456789012345678 is written as
      // 123456789012345680.
      AppendDouble(out, static_cast<double>(v.get<int64_t>()));
      return;
    case T::number_unsigned:
      AppendDouble(out, static_cast<double>(v.get<uint64_t>()));
      return;
    case T::number_float:
      AppendDouble(out, v.get<double>());
      return;
    case T::string:
      AppendQuoted(out, v.get_ref<const std::string&>());
      return;
    default:  // null, discarded, binary
      out += "null";
      return;
  }
}

}  // namespace

// Arrays and maps being written are kept on a stack of our own, each with
// its next element, so that a deeply nested document costs no call stack.
void EncodeTo(std::string& out, const nlohmann::json& v) {
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* cur = &v;
  // Each round writes one scalar or one opening bracket, then the inner loop picks the next
  // element. For [1,[2]]: "[", 1, a comma, "[", 2, then both containers are at their end and "]]"
  // follows in one inner loop. A scalar at the top leaves the stack empty and ends after one
  // round.
  while (cur) {
    if (cur->is_array() || cur->is_object()) {
      out.push_back(cur->is_array() ? '[' : '{');
      open.push_back({cur, cur->cbegin()});
    } else {
      EncodeScalar(out, *cur);
    }
    cur = nullptr;
    while (!open.empty()) {
      Open& o = open.back();
      if (o.next == o.container->cend()) {
        out.push_back(o.container->is_array() ? ']' : '}');
        // The reference o dangles after this pop, so the loop starts over with the new top, which
        // may be finished too.
        open.pop_back();
        continue;
      }
      // An iterator past the beginning means an element has already been written, so a comma is
      // due.
      if (o.next != o.container->cbegin()) out.push_back(',');
      if (o.container->is_object()) {
        AppendQuoted(out, o.next.key());
        out.push_back(':');
      }
      cur = &*o.next;
      // Advanced before the element is written: if that element is a container, its push may
      // reallocate the stack and invalidate o.
      ++o.next;
      break;
    }
  }
}

std::string Encode(const nlohmann::json& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

namespace {

// Whether the brackets outside strings nest deeper than kMaxDepth. The text
// need not be valid JSON: this runs before the reader does.
bool TooDeep(std::string_view text) {
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        // Skip the string; an unterminated one ends the text.
        for (++i; i < text.size() && text[i] != '"'; ++i)
          if (text[i] == '\\') ++i;
        break;
      case '[':
      case '{':
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        // Stray closing brackets must not wrap the unsigned depth around to a huge value.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> Parse(std::string_view text) {
  if (TooDeep(text)) return Fail("exceeded max depth");
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." → "parse error at ..."
    std::string_view what = e.what();
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != what.npos)
      what.remove_prefix(p + 2);
    // The view points into the exception's own message, so it is copied before the handler ends.
    return Fail(std::string(what));
  }
}

bool Valid(std::string_view text) { return !TooDeep(text) && nlohmann::json::accept(text); }

namespace {
// Folds only A to Z; other bytes, including those of UTF-8 characters, must match exactly.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// The exact lookup comes first, so with both "ID" and "id" present, "id" finds its own member. The
// fallback scans the members in order and returns the first that matches.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (const auto& [k, v] : obj.items()) {
    if (EqualFoldAscii(k, key)) return &v;
  }
  return nullptr;
}

const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* found = Member(obj, key);
  // An exact match that is null ends the search: for {"a":null,"A":1}, asking for "a" gives
  // nullptr, not 1.
  if (found && found->is_null()) return nullptr;
  return found;
}

std::string_view KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
  }
}

namespace {
Error TypeError(const nlohmann::json& v, std::string_view key, std::string_view want) {
  return Error::Format("json: cannot unmarshal {} into field \"{}\" of type {}", KindName(v), key,
                       want);
}
}  // namespace

Result<std::optional<std::string>> GetString(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Field(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return Fail(TypeError(*v, key, "string"));
  return v->get<std::string>();
}

Result<std::optional<int64_t>> GetInt(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Field(obj, key);
  if (!v) return std::nullopt;
  // is_number_integer is also true for unsigned values, which is how the parser stores
  // non-negative integers; those go to the range check below. 7 passes it, 9223372036854775808 is
  // one too large, and 1.0 is a float and matches neither test.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{INT64_MAX})
    return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number()) return Fail(TypeError(*v, key, "int64"));
  return Fail(TypeError(*v, key, "int64"));
}

Result<std::optional<bool>> GetBool(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Field(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return Fail(TypeError(*v, key, "bool"));
  return v->get<bool>();
}

const std::string* StringAt(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<bool> BoolAt(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// Returns copies in array order. An empty result does not tell a missing member from an empty
// array or one without strings.
std::vector<std::string> StringsAt(const nlohmann::json& obj, std::string_view key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace base::json
