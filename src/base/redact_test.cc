#include "base/redact.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace base {
namespace {

using Format = Redactor::Format;

TEST(Redactor, NamesThatLookSecret) {
  for (const char* name : {"ANTHROPIC_API_KEY", "GH_TOKEN", "github_token", "DB_PASSWORD",
                           "AWS_SECRET_ACCESS_KEY", "GOOGLE_APPLICATION_CREDENTIALS", "SshKey"})
    EXPECT_TRUE(Redactor::NameLooksSecret(name)) << name;
  for (const char* name : {"HOME", "PATH", "GIT_AUTHOR_NAME", "SSH_AUTH_SOCK", ""})
    EXPECT_FALSE(Redactor::NameLooksSecret(name)) << name;
}

// Short words count as a whole part of the name only: they begin many
// names that hold nothing secret.
TEST(Redactor, NamesWithSecretWordParts) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"GITHUB_PAT", true},        {"MY_PAT_X", true},          {"pat", true},
      {"gitlab-pat", true},        {"PATH", false},             {"PATTERN", false},
      {"LD_LIBRARY_PATH", false},  {"SPATIAL_INDEX", false},    {"PASS", true},
      {"DB_PASS", true},           {"PASSWORD", true},          {"SMTP_PASSWD", true},
      {"PASSENGER_ENV", false},    {"BYPASS_CACHE", false},     {"PRIVATE_KEY", true},
      {"GPG_PRIVATE", true},       {"AUTH_TOKEN", true},        {"GH_AUTH", true},
      {"npm_config_auth", true},   {"GIT_AUTHOR_NAME", false},  {"GIT_AUTHOR_EMAIL", false},
      {"AUTHOR", false},           {"SSH_AUTH_SOCK", false},    {"OAUTH_CLIENT", false},
      {"GPG_PASSPHRASE", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Redactor::NameLooksSecret(c.name), c.secret) << c.name;
}

TEST(Redactor, SecretsFromTheEnvironment) {
  const char* envp[] = {"HOME=/root",          "GH_TOKEN=ghp_x1y2z3w4", "MY_PASSWORD=abc",
                        "NO_EQUALS_SIGN_KEY",  "api_key=sk-live-0001",  "EMPTY_SECRET=",
                        "PLAIN=ghp_not_masked", nullptr};
  Redactor r = Redactor::FromEnvironment(envp);
  EXPECT_EQ(r.Mask("ghp_x1y2z3w4 sk-live-0001 abc /root ghp_not_masked", Format::kText),
            "*** *** abc /root ghp_not_masked");
}

TEST(Redactor, MasksTextInEveryForm) {
  // A value with characters that JSON escapes, a short one, and one that
  // spans two lines.
  const std::string special = "ab\"c<d>&e\\f";
  Redactor r({"sk-ant-12345678", "ghp_abcdEFGH", special, "abc", "line-one-xx\nline-two-yy"});
  struct Case {
    std::string in, want;
  } cases[] = {
      {"key=sk-ant-12345678.", "key=***."},
      {"sk-ant-12345678 and again sk-ant-12345678", "*** and again ***"},
      {"sk-ant-12345678ghp_abcdEFGH", "***"},  // touching occurrences: one mask
      {"sk-ant-1234567", "sk-ant-1234567"},    // a prefix is no secret
      {"raw " + special, "raw ***"},
      {R"(json {"v":"ab\"c\u003cd\u003e\u0026e\\f"})", R"(json {"v":"***"})"},
      {R"(node {"v":"ab\"c<d>&e\\f"})", R"(node {"v":"***"})"},
      {"abc is too short", "abc is too short"},
      {"line-one-xx\nline-two-yy", "***"},
      {"second line alone: line-two-yy", "second line alone: ***"},
      {R"("line-one-xx\nline-two-yy")", R"("***")"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Mask(c.in, Format::kText), c.want) << c.in;
  EXPECT_FALSE(r.Masked("nothing secret here at all", Format::kText));
  EXPECT_EQ(r.LongestNeedle(), std::string(R"(ab\"c\u003cd\u003e\u0026e\\f)").size());
}

TEST(Redactor, MasksUrlCredentials) {
  Redactor r;  // no secret values: URL credentials are masked all the same
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:pa55word@host/x.git", "https://user:***@host/x.git"},
      {"fetch HTTP://u:p@h done", "fetch HTTP://u:***@h done"},
      {"https://ghp_tok123@github.com/o/r", "https://***@github.com/o/r"},
      {"https://a:b@c and https://d:e@f", "https://a:***@c and https://d:***@f"},
      {"https://u:p@ss@host/", "https://u:***@host/"},  // the last @ ends the userinfo
      {R"({"url":"https://u:p\u0026q@h"})", R"({"url":"https://u:***@h"})"},
      {"ssh://git@host/repo.git", "ssh://git@host/repo.git"},  // a user name only
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"https://host/path@x", "https://host/path@x"},
      {"https://u:@h", "https://u:@h"},
      {"https://@h", "https://@h"},
      {"see https://example.com/ for more", "see https://example.com/ for more"},
      {"://u:p@h", "://u:***@h"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Mask(c.in, Format::kText), c.want) << c.in;
}

TEST(Redactor, JsonLinesStayValid) {
  Redactor r({"12345678", "nabcdef1", "u0026abcd", "26abcdef", R"(1234","b":"5678)",
               "sk-ant-12345678"});
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"chunk":"key sk-ant-12345678","t":"T"})", R"({"chunk":"key ***","t":"T"})"},
      // Numbers and keys outside strings stay.
      {R"({"n":12345678,"s":"12345678"})", R"({"n":12345678,"s":"***"})"},
      // Inside an escape sequence there is no occurrence...
      {R"({"s":"\nabcdef1"})", R"({"s":"\nabcdef1"})"},
      {R"({"s":"\u0026abcd"})", R"({"s":"\u0026abcd"})"},
      {R"({"s":"\u0026abcdef"})", R"({"s":"\u0026abcdef"})"},
      // ...but after an escaped backslash the n is a character of its own.
      {R"({"s":"\\nabcdef1"})", R"({"s":"\\***"})"},
      // An occurrence across two strings is none.
      {R"({"a":"1234","b":"5678"})", R"({"a":"1234","b":"5678"})"},
      {R"({"u":"https://x:y@h","v":["12345678"]})", R"({"u":"https://x:***@h","v":["***"]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(r.Mask(c.in, Format::kJsonLine), c.want) << c.in;
    EXPECT_TRUE(nlohmann::json::accept(r.Mask(c.in, Format::kJsonLine))) << c.in;
  }
}

// Strings built from characters that escaping and the search trip over,
// with secrets of the same alphabet planted in them: after masking every
// line is still JSON and no decoded string holds a secret.
TEST(Redactor, NoSecretSurvivesInAnEncodedString) {
  std::mt19937 rng(20261215);
  const std::string alphabet = "ab\"\\u0n1<&\n\t/:@26c3";
  auto random_text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> secrets;
    for (int i = 0; i < 3; ++i) secrets.push_back(random_text(4 + rng() % 12));
    Redactor r(secrets);
    for (int line = 0; line < 20; ++line) {
      json::Array values;
      for (int v = 0; v < 3; ++v) {
        std::string s = random_text(rng() % 20);
        s.insert(rng() % (s.size() + 1), secrets[rng() % secrets.size()]);
        values.emplace_back(s + random_text(rng() % 5));
      }
      std::string encoded = json::Encode(json::Object{{"v", values}, {"n", int64_t{12345}}});
      std::string masked = r.Mask(encoded, Format::kJsonLine);
      auto doc = nlohmann::json::parse(masked, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << encoded << "\n" << masked;
      EXPECT_EQ(doc["n"], 12345);
      for (const auto& v : doc["v"])
        for (const std::string& s : secrets)
          EXPECT_EQ(v.get<std::string>().find(s), std::string::npos) << encoded << "\n" << masked;
    }
  }
}

}  // namespace
}  // namespace base
