// Command-line flags in the usual style of small Unix tools: one or two
// leading dashes, a value after "=" or as the next argument (booleans only
// after "="), parsing stops at the first non-flag argument or after "--".
// A refusal (including -h/-help) writes its message and the flag listing;
// but for a help request, it then repeats the problem in a last line, where
// a long listing does not scroll it away, with the flag most likely meant
// when the flag is unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"

namespace base {

class FlagSet {
 public:
  FlagSet(std::string name, Output& out) : name_(std::move(name)), out_(out) {}

  std::string* String(std::string name, std::string def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  double* Float(std::string name, double def, std::string usage);
  // A flag that may be given again and again; each value is added.
  std::vector<std::string>* Strings(std::string name, std::string usage);

  // Parses `args`; on refusal writes the reason and the listing to the output
  // and returns the reason ("flag: help requested" for a help request).
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  void PrintDefaults() const;

  // Whether the last Parse stopped at -h, -help or --help.
  bool HelpRequested() const { return help_; }
  // Whether the last Parse set the flag `name` (to any value).
  bool Given(std::string_view name) const;

  // Whether `arg` would be read as one of this set's flags ("-x", "--x" or
  // "--x=value"), were it placed before the first non-flag argument.
  bool NamesFlag(std::string_view arg) const;

 private:
  enum class Kind { kString, kInt, kBool, kFloat, kStrings };
  struct Flag {
    std::string name, usage, def_text;
    Kind kind;
    std::string s;
    std::vector<std::string> list;
    int64_t i = 0;
    bool b = false;
    double d = 0;
    bool given = false;
  };
  Flag* Find(std::string_view name);
  Flag& Add(std::string name, std::string usage, Kind kind);
  Status Set(Flag& f, const std::string& value);
  Status Refuse(Error e, std::string last_line = "");
  std::string UnknownFlagLine(std::string_view written) const;

  std::string name_;
  Output& out_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
  bool help_ = false;
};

// Integer text as flags take it: decimal, or 0x/0o/0b/leading-0 prefixed.
Result<int64_t> ParseInteger(std::string_view s);

}  // namespace base
