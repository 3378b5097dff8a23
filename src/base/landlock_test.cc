// The write sandbox as a supervised child meets it: what it may write, what
// it may not, through every way a shell offers to change a file.
#include "base/landlock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "base/supervise.h"
#include "testutil/testutil.h"

namespace base {
namespace {

class Sandboxed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (LandlockAbi() == 0) GTEST_SKIP() << "the kernel offers no Landlock";
    SetSupervisor({WORKER_BIN, "__supervise"});
    std::filesystem::create_directories(inside_);
    std::filesystem::create_directories(outside_);
    std::ofstream(outside_ + "/victim") << "original\n";
  }
  void TearDown() override { SetSupervisor({}); }

  ProcessResult Run(const std::string& script) {
    ProcessSpec spec;
    spec.argv = {"sh", "-c", script};
    spec.cwd = inside_;
    spec.env =
        std::vector<std::string>{"PATH=" + std::string(getenv("PATH")), "IN=" + inside_,
                                 "OUT=" + outside_, "WORKER_PID=" + std::to_string(getpid())};
    spec.sandbox = std::vector<std::string>{inside_};
    return RunProcess(Context::Background(), spec);
  }

  std::string Victim() {
    std::ifstream in(outside_ + "/victim");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testutil::TempDir tmp_;
  std::string inside_ = tmp_ / "inside";
  std::string outside_ = tmp_ / "outside";
};

TEST_F(Sandboxed, WritesBeneathTheAllowedFolderAndTheDevices) {
  ProcessResult r = Run(
      "set -e; echo a > \"$IN/a\"; mkdir -p \"$IN/d/e\"; mv \"$IN/a\" \"$IN/d/e/b\"; "
      "ln -s b \"$IN/d/e/link\"; rm -r \"$IN/d\"; echo x > /dev/null; echo ok");
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "ok\n");
}

TEST_F(Sandboxed, RefusesEveryChangeOutside) {
  struct Case {
    const char* what;
    const char* script;
  } cases[] = {
      {"overwrite", "echo evil > \"$OUT/victim\""},
      {"truncate", ": > \"$OUT/victim\""},
      {"append", "echo evil >> \"$OUT/victim\""},
      {"remove", "rm -f \"$OUT/victim\""},
      {"rename out of it", "mv \"$OUT/victim\" \"$IN/taken\""},
      {"rename into it", "echo evil > \"$IN/evil\" && mv \"$IN/evil\" \"$OUT/victim\""},
      {"create", "echo evil > \"$OUT/new\""},
      {"folder", "mkdir \"$OUT/new\""},
      {"link", "ln -s /etc/passwd \"$OUT/new\""},
      {"hard link", "ln \"$OUT/victim\" \"$IN/hard\" && echo evil > \"$IN/hard\""},
      {"through a link", "ln -s \"$OUT/victim\" \"$IN/l\" && echo evil > \"$IN/l\""},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.script);
    EXPECT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(Victim(), "original\n") << c.what;
    EXPECT_FALSE(std::filesystem::exists(outside_ + "/new")) << c.what;
  }
}

TEST_F(Sandboxed, GivesEachChildAPrivateTemporaryFolderThatGoesWithIt) {
  ProcessResult r = Run("set -e; echo t > \"$TMPDIR/t\"; [ \"$TMP\" = \"$TMPDIR\" ]; echo \"$TMPDIR\"");
  ASSERT_TRUE(r.ok()) << r.err;
  std::string folder = r.out.substr(0, r.out.size() - 1);
  EXPECT_NE(folder, "/tmp");
  EXPECT_FALSE(std::filesystem::exists(folder));
  // The system's own temporary folder is no way out.
  EXPECT_FALSE(Run("echo evil > \"$TMPDIR/../evil-" + std::to_string(getpid()) + "\"").ok());
}

TEST_F(Sandboxed, CannotSignalTheWorker) {
  if (LandlockAbi() < 6) GTEST_SKIP() << "the kernel cannot scope signals";
  ProcessResult r = Run("kill -0 \"$WORKER_PID\"");
  EXPECT_FALSE(r.ok());
  // Its own children it may still end.
  EXPECT_TRUE(Run("sleep 30 & kill $!").ok());
}

TEST(SandboxWithoutSupervisor, RunsNothing) {
  SetSupervisor({});
  ProcessSpec spec;
  spec.argv = {"true"};
  spec.sandbox = std::vector<std::string>{};
  ProcessResult r = RunProcess(Context::Background(), spec);
  EXPECT_FALSE(r.started);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Message(), "sandbox: no supervisor to run it in");
}

}  // namespace
}  // namespace base
