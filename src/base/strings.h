// Small text helpers shared by every package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// A double-quoted form with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// \xNN for bytes that are not UTF-8 and other control bytes, \uXXXX and
// \UXXXXXXXX for runes that are not printable; printable Unicode is kept.
std::string Quote(std::string_view s);

// ASCII white space: space, \t, \n, \v, \f, \r.
std::string_view TrimSpace(std::string_view s);
// Unicode white space as well (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000), at both ends.
std::string_view TrimUnicodeSpace(std::string_view s);
bool IsBlank(std::string_view s);  // only Unicode white space

std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> Split(std::string_view s, char sep);

// The first non-empty line of `text`, white space trimmed; when it ends in
// a colon (a heading such as "command `make` failed (exit 2):") the next
// non-empty line is joined to it with a space. At most `max` bytes, cut
// before a UTF-8 sequence rather than through it.
std::string OneLine(std::string_view text, size_t max);

// Text from outside (agents, their runners, gate commands) made safe to
// write to a terminal: control characters become visible text instead of
// setting its title or rewriting its lines. C0 controls but the line feed
// and the tab, and DEL, become \xNN (ESC is \x1b); C1 controls become
// \u0080..\u009f when written as UTF-8 and \x80..\x9f as stray bytes that
// are no part of UTF-8. A carriage return right before a line feed is kept:
// it rewrites nothing. All else, other invalid UTF-8 too, passes as it is.
// nullopt when nothing needs escaping (the common case, which copies
// nothing).
std::optional<std::string> EscapedControls(std::string_view s);
// The same, always as a string.
std::string EscapeControls(std::string_view s);

// Decodes one UTF-8 sequence at the front of `s`: the rune and its length,
// or (-1, 1) for an invalid byte. `s` must not be empty.
std::pair<int, int> DecodeRune(std::string_view s);

// The UTC time of day "HH:MM:SS" and the event stamp
// "YYYY-MM-DDTHH:MM:SS.mmmZ" of the current time.
std::string UtcTimeOfDay();
// 64-bit FNV-1a of `data`: a stable digest for names and change checks,
// no defence against anyone who forges collisions.
uint64_t Fnv1a(std::string_view data);
std::string UtcStamp();

// The one of `choices` that `word` most likely misspells: the nearest by
// edits (a swap of neighbours counts as one, letter case is ignored), when
// it is at most one edit away for a choice of up to four letters and two
// for a longer one; ties go to the earlier choice. nullopt when none is
// that near, or when `word` is a choice itself.
std::optional<std::string> NearestChoice(std::string_view word,
                                         const std::vector<std::string>& choices);

}  // namespace base
