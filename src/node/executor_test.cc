/*
 * Checks the settings file's bytes, mode and error text, and the form of a log line. Both the
 * umask and TZ belong to the whole process, so the tests that change them put the old value back
 * before they check results.
 */
#include "node/executor.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "node/fake_runner_test_util.h"
#include "testutil/testutil.h"

namespace node {
namespace {

// Spelled out rather than built from defaultAllow, so a change to the list or to the encoder's
// layout shows up here.
constexpr char kSettings[] =
    "{\n"
    "  \"permissions\": {\n"
    "    \"allow\": [\n"
    "      \"Edit\",\n"
    "      \"Write\",\n"
    "      \"MultiEdit\",\n"
    "      \"NotebookEdit\",\n"
    "      \"Read\",\n"
    "      \"Grep\",\n"
    "      \"Glob\",\n"
    "      \"Bash\",\n"
    "      \"Task\",\n"
    "      \"mcp__connections__list_apps\",\n"
    "      \"mcp__connections__list_connections\",\n"
    "      \"mcp__connections__search_actions\",\n"
    "      \"mcp__connections__get_action_guide\",\n"
    "      \"mcp__connections__execute_action\",\n"
    "      \"mcp__connections__drive_search\",\n"
    "      \"mcp__connections__drive_fetch\",\n"
    "      \"mcp__gdrive\"\n"
    "    ],\n"
    "    \"deny\": []\n"
    "  }\n"
    "}\n";

TEST(WriteSettingsTest, WritesTheSameBytesOverAnyFileWithMode0644) {
  testutil::TempDir tmp;
  std::string path = tmp / "settings.local.json";
  fsx::WorkDir dir = fsx::WorkDir::Open(tmp.path()).value();
  // Longer than the settings text, so a write that failed to drop the old content would leave x's
  // behind.
  testutil::WriteFile(path, std::string(5000, 'x'), 0600);
  mode_t old = umask(022);
  ASSERT_TRUE(writeSettings(dir, "settings.local.json"));
  ASSERT_TRUE(writeSettings(dir, "settings.local.json"));
  umask(old);
  EXPECT_EQ(testutil::ReadFile(path), kSettings);
  ::unlink(path.c_str());
  // This time the file is created anew. A umask of 022 clears no bit of 0644, so the mode must
  // come out exactly.
  old = umask(022);
  ASSERT_TRUE(writeSettings(dir, "settings.local.json"));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteSettingsTest, MissingFolderIsTheFileSystemsError) {
  testutil::TempDir tmp;
  // The parent folder does not exist; the write must report that, with the full path, instead of
  // creating it.
  auto st = writeSettings(fsx::WorkDir::Open(tmp.path()).value(), "no/such.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "open " + (tmp / "no/such.json") + ": no such file or directory");
}

// gmtime_r ignores TZ, which makes this a fair reference while the test has the zone shifted.
std::string UtcNow() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Whatever the machine's zone, the time of day is UTC's.
TEST(LogfTest, OneLineWithUtcTimeTagAndMessage) {
  const char* old_tz = getenv("TZ");
  // Copied because setenv may invalidate the pointer; old_tz is later only tested for null, to
  // tell unset from empty.
  std::string saved = old_tz ? old_tz : "";
  // POSIX offsets count westward, so this zone is 13:30 ahead of UTC: a local stamp at 12:00 UTC
  // would read 01:30.
  setenv("TZ", "XYZ-13:30", 1);
  tzset();
  base::StringOutput out;
  Executor ex;
  ex.Log = &out;
  std::string before = UtcNow();
  ex.logf("api-client", "verified ✓");
  std::string after = UtcNow();
  if (old_tz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  std::string line = out.Str();
  // On a busy machine more than a second may pass between the two reads;
  // the stamp lies between them (or the day turned over meanwhile).
  const std::string stamp = line.substr(0, before.size());
  // Fixed-width times compare correctly as text. Over midnight, before 23:59:59 and after
  // 00:00:01, a stamp of 00:00:00 passes by the second branch.
  const bool between = before <= after ? before <= stamp && stamp <= after
                                       : stamp >= before || stamp <= after;
  EXPECT_TRUE(between) << line << " (UTC " << before << ".." << after << ")";
  EXPECT_EQ(line.substr(stamp.size()), " [api-client] verified ✓\n");
}

TEST(LogfTest, GoesToStandardErrorWithoutALog) {
  Executor ex;
  ::testing::internal::CaptureStderr();
  ex.logf("n1", "retry 1/2…");
  std::string got = ::testing::internal::GetCapturedStderr();
  // LogMessages checks the stamp's form before cutting it off.
  EXPECT_EQ(testing::LogMessages(got), std::vector<std::string>{"[n1] retry 1/2…"});
}

}  // namespace
}  // namespace node
