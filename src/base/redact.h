// Masking of secrets in what the program writes out, the way CI systems mask
// them in build logs: the values of environment variables whose names look
// secret, and the password part of URLs, become "***".
//
// The agents run in the same environment and may see every value; only the
// worker's own output streams are masked, so that a log or an event stream
// that is kept, shared or shown in an application does not carry keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Redactor {
 public:
  static constexpr std::string_view kMask = "***";
  // Shorter values are common words or flags ("1", "yes", "dev"): masking
  // them would garble the output and protect nothing.
  static constexpr size_t kMinSecretLength = 4;

  // How the text handed to Masked is written.
  enum class Format {
    // Free text: every occurrence is masked.
    kText,
    // One JSON value (an event line): only occurrences inside string
    // literals, starting at a character rather than inside an escape, so
    // that the line stays valid JSON.
    kJsonLine,
  };

  // Masks URL credentials only.
  Redactor() : Redactor(std::vector<std::string>{}) {}
  // Masks the given values (those shorter than kMinSecretLength are
  // ignored) and URL credentials.
  explicit Redactor(const std::vector<std::string>& secrets);

  // The values of the "NAME=value" entries whose names look secret.
  static Redactor FromEnvironment(const char* const* envp);
  // A name containing KEY, TOKEN, SECRET, PASSWORD, PASSWD, PASSPHRASE,
  // CREDENTIAL or PRIVATE, or with PAT, PASS or AUTH as a whole part (between underscores or other
  // punctuation: GITHUB_PAT, DB_PASS, GH_AUTH, but not PATH or AUTHOR), in
  // any letter case. SSH_AUTH_SOCK, a socket's path, is none.
  static bool NameLooksSecret(std::string_view name);

  // The text with every secret and URL password replaced by kMask, or
  // nullopt when there is nothing to mask (the common case, which copies
  // nothing).
  std::optional<std::string> Masked(std::string_view text, Format format) const;
  // The same, always as a string.
  std::string Mask(std::string_view text, Format format) const;

  // The longest text that one masked occurrence spans: a stream masked in
  // pieces must keep this many bytes back to see an occurrence whole.
  size_t LongestNeedle() const { return longest_; }

 private:
  using Range = std::pair<size_t, size_t>;  // [begin, end) of a text to mask
  void AddNeedle(std::string needle);
  void BuildSkipTable();
  void FindNeedles(std::string_view text, std::vector<Range>& hits) const;

  // Every form in which a secret can show up: as it is, with JSON string
  // escapes (HTML-safe as our events write them, or minimal as most other
  // encoders do), and each line of a value that spans lines.
  std::vector<std::string> needles_;
  std::vector<uint32_t> needle_tails_;  // hash of each needle's window tail
  // Multi-pattern search over windows of the shortest needle's length: the
  // hash of a window's last four bytes says how far the window can move
  // without passing an occurrence.
  static constexpr int kHashBits = 12;
  std::array<uint8_t, size_t{1} << kHashBits> shift_{};
  size_t window_ = 0;
  size_t longest_ = 0;
};

}  // namespace base
