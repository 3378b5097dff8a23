// JSON values as the program writes them, and the rules it reads JSON by.
//
// Writing: compact, keys of every map in ascending byte order, records in
// field order, HTML-safe string escapes, invalid UTF-8 as \ufffd. Reading is
// done with nlohmann::json; the helpers below add the matching rules of the
// documents this program decodes into records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

class Value;
using Array = std::vector<Value>;
// Maps are written with their keys sorted (std::map orders bytes unsigned).
using Object = std::map<std::string, Value, std::less<>>;
// Records are written with their fields in the order given.
struct Record {
  std::vector<std::pair<std::string, Value>> fields;
};

class Value {
 public:
  using Variant =
      std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object, Record>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(Record r) : v_(std::move(r)) {}

  const Variant& Get() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInteger() const { return std::get_if<int64_t>(&v_); }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Variant v_;
};

bool operator==(const Record& a, const Record& b);

// Compact encoding.
void EncodeTo(std::string& out, const Value& v);
std::string Encode(const Value& v);
// Compact encoding of a decoded document; every number passes through a
// double, as the documents this program re-encodes are read that way.
void EncodeTo(std::string& out, const nlohmann::json& v);
std::string Encode(const nlohmann::json& v);
// Two-space indented encoding: one member or element per line, empty arrays
// and maps as [] and {}.
std::string EncodeIndented(const Value& v);

// A JSON string literal with the escapes above.
void AppendQuoted(std::string& out, std::string_view s);
// A double the way the wire writes numbers: shortest form, exponent form
// below 1e-6 and from 1e21 on.
void AppendDouble(std::string& out, double d);

// Arrays and maps nested deeper than this are refused by Parse and Valid:
// copying, comparing or dumping a document with the reader's own functions
// recurses once per level, and under the address sanitizer a few thousand
// levels already exhaust an 8 MiB stack. No document this program reads
// comes anywhere near.
inline constexpr size_t kMaxDepth = 1000;

// Exactly one JSON value with only white space around it, nested at most
// kMaxDepth deep ("exceeded max depth").
Result<nlohmann::json> Parse(std::string_view text);
bool Valid(std::string_view text);

// A member of `obj` matched exactly, else ASCII-case-insensitively; nullptr
// when absent or null, or when `obj` is no object.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key);
// The same match, but a null member is returned: for the few keys where an
// absent value and null mean different things.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key);

// The name of a JSON value's type as decoding errors give it.
std::string_view KindName(const nlohmann::json& v);

// Typed reads of a member for record decoding: absent/null give nullopt; a
// value of another type is an error naming the field.
Result<std::optional<std::string>> GetString(const nlohmann::json& obj, std::string_view key);
Result<std::optional<int64_t>> GetInt(const nlohmann::json& obj, std::string_view key);
Result<std::optional<bool>> GetBool(const nlohmann::json& obj, std::string_view key);

// Reads a member of a string-keyed map by exact key; a value of another type
// counts as absent.
const std::string* StringAt(const nlohmann::json& obj, std::string_view key);
std::optional<bool> BoolAt(const nlohmann::json& obj, std::string_view key);
// The strings of an array member; other values in it, and a member that is
// not an array, are passed over.
std::vector<std::string> StringsAt(const nlohmann::json& obj, std::string_view key);

}  // namespace base::json
