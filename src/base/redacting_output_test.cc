#include "base/redacting_output.h"

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

const Redactor& TestSecrets() {
  static const Redactor kR({"ghp_abcdEFGH1234"});
  return kR;
}

TEST(RedactingOutput, SecretsSplitOverWritesAreMasked) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {{"token: ghp_ab", "cdEFGH1234 rest\n"}, "token: *** rest\n"},
      {{"g", "h", "p_abcdEFGH123", "4\n", "next ghp_abcdEFGH1234\nlast"}, "***\nnext ***\nlast"},
      {{"clone https://u:pa", "ss@host/r.git\n"}, "clone https://u:***@host/r.git\n"},
      {{"ghp_abcdEFGH", "1234"}, "***"},  // held to the end, then masked
  };
  for (const Case& c : cases) {
    StringOutput inner;
    {
      RedactingOutput out(inner, TestSecrets());
      for (const std::string& w : c.writes) out.Write(w);
    }
    EXPECT_EQ(inner.Str(), c.want);
  }
}

TEST(RedactingOutput, HoldsOnlyTheHalfLine) {
  StringOutput inner;
  RedactingOutput out(inner, TestSecrets());
  out.Write("first\nsecond ghp_abcd");
  EXPECT_EQ(inner.Str(), "first\n");
  out.Flush();
  EXPECT_EQ(inner.Str(), "first\nsecond ghp_abcd");
}

// Two children pumped on two threads: one's half line does not swallow the
// other's line, and its secret is still seen whole.
TEST(RedactingOutput, WritersOnDifferentThreadsKeepTheirOwnLines) {
  StringOutput inner;
  RedactingOutput out(inner, TestSecrets());
  std::promise<void> first_half_written, other_done;
  std::thread a([&] {
    out.Write("a: ghp_abcd");
    first_half_written.set_value();
    other_done.get_future().wait();
    out.Write("EFGH1234 end\n");
  });
  first_half_written.get_future().wait();
  std::thread([&] { out.Write("b: a line of its own\n"); }).join();
  other_done.set_value();
  a.join();
  EXPECT_EQ(inner.Str(), "b: a line of its own\na: *** end\n");
}

// A line that never ends is handed on in pieces, so memory stays bounded,
// and a secret across a piece boundary is still masked.
TEST(RedactingOutput, ALineWithoutEndIsHandedOnInPieces) {
  StringOutput inner;
  RedactingOutput out(inner, TestSecrets(), 4096);
  std::string text(100000, 'x');
  for (size_t at : {size_t{4090}, size_t{50000}, size_t{99980}}) text.replace(at, 16, "ghp_abcdEFGH1234");
  for (size_t at = 0; at < text.size(); at += 1000) out.Write(text.substr(at, 1000));
  EXPECT_GT(inner.Str().size(), 90000u);  // most of it went out before the end
  out.Flush();
  std::string want = text;
  for (size_t at : {size_t{99980}, size_t{50000}, size_t{4090}}) want.replace(at, 16, "***");
  EXPECT_EQ(inner.Str(), want);
}

// Escaping comes after masking and is the output's to choose: the log of a
// terminal shows control characters as text, whole lines and pieces of a
// long one alike, and a piece never ends inside a character.
TEST(RedactingOutput, EscapesControlsWhenAsked) {
  StringOutput escaped_inner, plain_inner;
  {
    RedactingOutput escaped(escaped_inner, TestSecrets(), 4096,
                            RedactingOutput::Controls::kEscape);
    RedactingOutput plain(plain_inner, TestSecrets());
    for (RedactingOutput* out : {&escaped, &plain}) {
      out->Write("\x1b]0;ghp_abcdEFGH1234\x07");
      out->Write("\x1b[2K\rdone\n");
    }
  }
  EXPECT_EQ(escaped_inner.Str(), "\\x1b]0;***\\x07\\x1b[2K\\x0ddone\n");
  EXPECT_EQ(plain_inner.Str(), "\x1b]0;***\x07\x1b[2K\rdone\n");

  StringOutput inner;
  RedactingOutput out(inner, TestSecrets(), 4096, RedactingOutput::Controls::kEscape);
  std::string text, want;
  for (int i = 0; i < 5000; ++i) {
    text += "\xe2\x82\xac\x1b";  // a euro sign and an ESC
    want += "\xe2\x82\xac\\x1b";
  }
  out.Write(text);
  EXPECT_GT(inner.Str().size(), 10000u);  // pieces went out before the end
  out.Flush();
  EXPECT_EQ(inner.Str(), want);
}

}  // namespace
}  // namespace base
