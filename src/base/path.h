// File-system paths as text: cleaning, joining and making them absolute;
// and making the folders they name.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lexical clean: no doubled separators, no "." elements, ".." folded where it
// can be, no trailing separator; "." for nothing at all.
std::string CleanPath(std::string_view p);
// CleanPath(a + "/" + b).
std::string JoinPath(std::string_view a, std::string_view b);
// The working directory; $PWD when it names the same folder, so that a folder
// reached through a link keeps the name the user sees.
Result<std::string> Getwd();
// The cleaned absolute form of p, relative paths joined to the working
// directory.
Result<std::string> AbsPath(std::string_view p);
// AbsPath, or p unchanged when it cannot be formed.
std::string AbsOr(std::string_view p);

// Creates path and its missing ancestors with mode 0755.
Status EnsureDir(const std::string& path);

// strerror's text with a lower-case first letter, as error texts here read.
std::string ErrnoText(int err);

}  // namespace base
