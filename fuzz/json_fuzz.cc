// The JSON writer against the reader. Input that parses is written again and
// must read back as the same document, numbers compared as the doubles they
// pass through; the same document built as a Value must be written the same
// way. The input's bytes, used as a string and as a key, must be written as
// valid JSON that reads back as those bytes with every byte that is not part
// of a well-formed UTF-8 sequence replaced by U+FFFD.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

bool SameDocument(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!SameDocument(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia.key() != ib.key() || !SameDocument(*ia, *ib)) return false;
      return true;
    }
    default:
      return a == b;
  }
}

// The document as a Value, every number as a double.
base::json::Value ToValue(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return j.get<double>();
    case json::value_t::string: return j.get_ref<const std::string&>();
    case json::value_t::array: {
      base::json::Array a;
      for (const json& e : j) a.push_back(ToValue(e));
      return a;
    }
    case json::value_t::object: {
      base::json::Object o;
      for (auto it = j.begin(); it != j.end(); ++it) o.emplace(it.key(), ToValue(*it));
      return o;
    }
    default: return nullptr;
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s` (the table of
// well-formed byte sequences), 0 when there is none.
size_t WellFormed(std::string_view s) {
  auto at = [&](size_t i) -> int { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; };
  auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  int b0 = at(0);
  if (in(b0, 0x00, 0x7F)) return 1;
  if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
  int lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (in(b0, 0xE0, 0xEF))
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (in(b0, 0xF0, 0xF4))
    return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
  return 0;
}

std::string ReplaceInvalid(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    size_t n = WellFormed(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

void CheckWritten(std::string_view written, const std::string& original) {
  // HTML-safe and printable: none of < > & raw, no control bytes, no raw
  // line or paragraph separators, and the whole text well-formed UTF-8.
  for (std::string_view rest = written; !rest.empty();) {
    size_t n = WellFormed(rest);
    FUZZ_CHECK(n > 0, "written JSON is not UTF-8", written);
    unsigned char c = static_cast<unsigned char>(rest[0]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', written);
    FUZZ_CHECK(!rest.starts_with("\u2028") && !rest.starts_with("\u2029"), written);
    rest.remove_prefix(n);
  }
  FUZZ_CHECK(base::json::Valid(written), written);
  (void)original;
}

// `text` with every number token "-0" written as "0".
std::string WithoutNegativeZero(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') out.push_back(text[++i]);
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    bool token = c == '-' && i + 1 < text.size() && text[i + 1] == '0' &&
                 (i + 2 == text.size() || std::string_view(",]}").find(text[i + 2]) != std::string_view::npos);
    if (!token) out.push_back(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // Bytes as a string and as a key.
  std::string bytes(in);
  std::string want = ReplaceInvalid(in);
  std::string str = base::json::Encode(base::json::Value(bytes));
  CheckWritten(str, bytes);
  json back = json::parse(str);
  FUZZ_CHECK(back.is_string() && back.get_ref<const std::string&>() == want, str);
  std::string quoted;
  base::json::AppendQuoted(quoted, bytes);
  FUZZ_CHECK(quoted == str, quoted, str);

  base::json::Object obj;
  obj.emplace(bytes, bytes);
  std::string obj_text = base::json::Encode(base::json::Value(std::move(obj)));
  CheckWritten(obj_text, bytes);
  FUZZ_CHECK(obj_text == "{" + str + ":" + str + "}", obj_text);

  // A document: read, write, read again.
  json doc = json::parse(in, nullptr, false);
  bool valid = base::json::Valid(in);
  // Only a text longer than the depth limit can nest past it.
  FUZZ_CHECK(doc.is_discarded() != valid || (valid == false && in.size() > base::json::kMaxDepth),
             "Valid disagrees with the reader");
  if (!valid) return 0;
  std::string written = base::json::Encode(doc);
  CheckWritten(written, bytes);
  json again = json::parse(written, nullptr, false);
  FUZZ_CHECK(!again.is_discarded(), "written document does not parse", written);
  FUZZ_CHECK(SameDocument(doc, again), "written document differs", written);
  // Written twice, the text stays the same, but for a negative zero: it is
  // written as -0, which reads back as the integer 0.
  FUZZ_CHECK(base::json::Encode(again) == WithoutNegativeZero(written), written,
             base::json::Encode(again));
  FUZZ_CHECK(base::json::Encode(ToValue(doc)) == written, written);
  auto parsed = base::json::Parse(in);
  FUZZ_CHECK(bool(parsed), "Parse refused what the reader accepted");
  return 0;
}
