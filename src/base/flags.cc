/*
 * Parses command-line arguments into typed flags and prints their usage. Registration hands out
 * pointers into stored Flag entries, and Parse fills those entries through Find and Set, so
 * callers register first, parse, then read through the pointers. Parsing stops at the first word
 * that is not a flag, and the rest become the arguments. A refusal writes the problem, the listing
 * and a closing line, while a help request writes the listing alone; both return an error.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"

namespace base {

// Takes the sign first, then a base prefix, then the digits as an unsigned magnitude: "-0x10"
// gives -16, "010" is octal 8, and a lone "0" stays decimal.
Result<int64_t> ParseInteger(std::string_view s) {
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 1 && t[0] == '0') {
    // Setting this bit lower-cases an ASCII letter, so "0X10" reads like "0x10".
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') base = 16, t.remove_prefix(2);
    else if (p == 'o') base = 8, t.remove_prefix(2);
    else if (p == 'b') base = 2, t.remove_prefix(2);
    else base = 8, t.remove_prefix(1);
  }
  uint64_t u = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), u, base);
  // An out-of-range result passes this test so that a number too large gets its own message below,
  // while "12x" or an empty rest is a parse error.
  if (t.empty() || ptr != t.data() + t.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return Fail("parse error");
  // The negative side reaches one further: a magnitude of 2^63 is valid only with a minus sign.
  uint64_t limit = neg ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  if (ec == std::errc::result_out_of_range || u > limit) return Fail("value out of range");
  // Negating while still unsigned avoids signed overflow for the magnitude 2^63.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

namespace {
Result<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return Fail("parse error");
}
}  // namespace

// Every flag gets its own allocation, so pointers already handed out survive later registrations.
FlagSet::Flag& FlagSet::Add(std::string name, std::string usage, Kind kind) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->usage = std::move(usage);
  f->kind = kind;
  flags_.push_back(std::move(f));
  return *flags_.back();
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = Add(std::move(name), std::move(usage), Kind::kString);
  // An empty default leaves def_text empty, and PrintDefaults then shows no "(default ...)". Zero
  // and false are treated alike in the methods below.
  if (!def.empty()) f.def_text = Quote(def);
  f.s = std::move(def);
  return &f.s;
}

int64_t* FlagSet::Int(std::string name, int64_t def, std::string usage) {
  Flag& f = Add(std::move(name), std::move(usage), Kind::kInt);
  if (def != 0) f.def_text = std::to_string(def);
  f.i = def;
  return &f.i;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = Add(std::move(name), std::move(usage), Kind::kBool);
  if (def) f.def_text = "true";
  f.b = def;
  return &f.b;
}

double* FlagSet::Float(std::string name, double def, std::string usage) {
  Flag& f = Add(std::move(name), std::move(usage), Kind::kFloat);
  if (def != 0) f.def_text = fmt::format("{}", def);
  f.d = def;
  return &f.d;
}

std::vector<std::string>* FlagSet::Strings(std::string name, std::string usage) {
  return &Add(std::move(name), std::move(usage), Kind::kStrings).list;
}

FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

// Compares the bare name, so "--repo=/x" and "-repo" both match a flag called "repo".
bool FlagSet::NamesFlag(std::string_view arg) const {
  if (!arg.starts_with('-')) return false;
  arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
  arg = arg.substr(0, arg.find('='));
  for (const auto& f : flags_)
    if (f->name == arg) return true;
  return false;
}

// A list flag appends and the other kinds overwrite. A value that does not parse leaves the stored
// one unchanged.
Status FlagSet::Set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      f.s = value;
      return {};
    case Kind::kStrings:
      f.list.push_back(value);
      return {};
    case Kind::kInt: {
      auto v = ParseInteger(value);
      if (!v)
        return Fail(Error::Format("invalid value {} for flag -{}: {}", Quote(value), f.name,
                                  v.error().Message()));
      f.i = *v;
      return {};
    }
    case Kind::kFloat: {
      double d = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
      // from_chars also reads "inf" and "nan", hence the check for a finite number.
      if (value.empty() || ptr != value.data() + value.size() || ec != std::errc() ||
          !std::isfinite(d))
        return Fail(Error::Format("invalid value {} for flag -{}: parse error", Quote(value),
                                  f.name));
      f.d = d;
      return {};
    }
    case Kind::kBool: {
      auto v = ParseBool(value);
      if (!v)
        return Fail(Error::Format("invalid boolean value {} for -{}: {}", Quote(value), f.name,
                                  v.error().Message()));
      f.b = *v;
      return {};
    }
  }
  return {};
}

bool FlagSet::Given(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f->given;
  return false;
}

// The problem is written before and after the listing, so it stays visible when the listing
// scrolls. `e` is moved out last because its text is needed until then.
Status FlagSet::Refuse(Error e, std::string last_line) {
  out_.Write(e.Message() + "\n");
  out_.Write("Usage of " + name_ + ":\n");
  PrintDefaults();
  out_.Write((last_line.empty() ? e.Message() : last_line) + "\n");
  return Fail(std::move(e));
}

std::string FlagSet::UnknownFlagLine(std::string_view written) const {
  std::string line = "unknown flag " + std::string(written.substr(0, written.find('=')));
  std::vector<std::string> names;
  for (const auto& f : flags_) names.push_back(f->name);
  // Parse refuses an argument without a name before calling this, so there is a character other
  // than a dash to find.
  std::string_view name = written.substr(written.find_first_not_of('-'));
  if (auto meant = NearestChoice(name.substr(0, name.find('=')), names))
    line += " — did you mean --" + *meant + "?";
  return line;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  help_ = false;
  for (auto& f : flags_) f->given = false;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" and an empty string are arguments, not flags, and end the parsing.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Refuse(Error("bad flag syntax: " + s));
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* f = Find(name);
    // Help is considered only after the lookup fails, so a registered flag named "h" or "help"
    // takes precedence.
    if (!f) {
      if (name == "help" || name == "h") {
        help_ = true;
        out_.Write("Usage of " + name_ + ":\n");
        PrintDefaults();
        return Fail("flag: help requested");
      }
      return Refuse(Error("flag provided but not defined: -" + name), UnknownFlagLine(s));
    }
    if (f->kind == Kind::kBool) {
      // A boolean never consumes the next word; setting it to false needs the "=" form.
      if (!value) value = "true";
    } else if (!value) {
      if (i >= args.size()) return Refuse(Error("flag needs an argument: -" + name));
      // Taken whatever it looks like, so "-n -4" works, and so does a value spelled like a flag.
      value = args[i++];
    }
    if (auto st = Set(*f, *value); !st) return Refuse(st.error());
    f->given = true;
  }
  // Reached only on success; a refused command line leaves the earlier arguments in place.
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::kString || f->kind == Kind::kStrings) line += " string";
    if (f->kind == Kind::kInt) line += " int";
    if (f->kind == Kind::kFloat) line += " float";
    // A one-letter boolean such as "  -v" is 4 characters long, and its usage follows on the same
    // line. Longer heads put it on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    if (!f->def_text.empty()) line += " (default " + f->def_text + ")";
    text += line + "\n";
  }
  out_.Write(text);
}

}  // namespace base
