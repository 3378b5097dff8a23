/*
 * Runs the placing code on real folders, and checks the setup key, the slots, the variables and
 * the shortened output. Each PlaceTest case gets a fresh temporary folder with a small main
 * checkout and an empty worktree, then compares the returned paths and warnings with what shell
 * commands find on disk. The other tests need no fixture.
 */
#include "node/prep.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace node {
namespace {

using testutil::Sh;

class PlaceTest : public testing::Test {
 protected:
  PlaceTest() : root(tmp_ / "repo"), wt_(tmp_ / "wt") {
    Sh(tmp_.path(),
       "mkdir -p repo/deps/lib repo/conf wt && echo a > repo/deps/lib/a.js && "
       "echo KEY=1 > repo/.env && echo c > repo/conf/local.json");
  }
  // A failed placing is reported here and gives back an empty Placed, so the test goes on to its
  // own checks.
  Placed Place(const dag::WorktreePrep& prep, const std::vector<std::string>& tracked = {}) {
    auto placed = PlaceWorktreeFiles(root, wt_, prep, tracked);
    EXPECT_TRUE(placed) << placed.error().Message();
    return placed ? *placed : Placed{};
  }
  // Declared first because `root` and `wt_` are built from it, and members are set up in the order
  // they are declared.
  testutil::TempDir tmp_;
  std::string root, wt_;
};

TEST_F(PlaceTest, LinksAndCopiesWhatTheCheckoutHasAndWarnsAboutTheRest) {
  Placed p = Place({.link = {"deps", "gone"}, .copy = {".env", "conf/local.json"}});
  EXPECT_EQ(p.paths, (std::vector<std::string>{"deps", ".env", "conf/local.json"}));
  EXPECT_EQ(p.warnings,
            (std::vector<std::string>{"worktree link \"gone\": not in the main checkout; left out"}));
  EXPECT_EQ(Sh(wt_, "readlink deps"), root + "/deps");
  EXPECT_EQ(Sh(wt_, "cat deps/lib/a.js .env conf/local.json"), "a\nKEY=1\nc");
  // A copy, not a link and not a hard link: writing it leaves the
  // checkout's file alone.
  EXPECT_EQ(Sh(wt_, "test -L .env || stat -c %h .env"), "1");
  Sh(wt_, "echo KEY=2 > .env");
  EXPECT_EQ(testutil::ReadFile(root + "/.env"), "KEY=1\n");
}

TEST_F(PlaceTest, KeepsWhatAnEarlierNodePlacedAndCopiesAgainWhatChanged) {
  const dag::WorktreePrep prep{.link = {"deps"}, .copy = {".env"}};
  Place(prep);
  Sh(wt_, "echo scratch > deps/lib/new.js");  // through the link: the same folder
  // KEY=3 is as long as KEY=1, so only the file's time shows the change; the pause is there to set
  // the two times apart.
  Sh(root, "sleep 0.01; echo KEY=3 > .env");
  Placed again = Place(prep);
  EXPECT_TRUE(again.warnings.empty());
  EXPECT_EQ(Sh(wt_, "readlink deps; cat .env"), root + "/deps\nKEY=3");
}

TEST_F(PlaceTest, NeverThroughALinkAndNeverOverTheBranchsFiles) {
  // `repo/linked` tries a link as the source, `wt/conf` a link on the way to the target; both lead
  // to `outside`, which must stay empty.
  Sh(tmp_.path(), "mkdir outside && ln -s " + tmp_ / "outside" +
                      " repo/linked && "
                      "ln -s " +
                      tmp_ / "outside" + " wt/conf");
  // The worktree holds no .env; naming it as tracked is enough to keep the copy out.
  Placed p = Place({.link = {"linked"}, .copy = {"conf/local.json", ".env"}}, {".env"});
  EXPECT_TRUE(p.paths.empty());
  EXPECT_EQ(p.warnings,
            (std::vector<std::string>{
                "worktree link \"linked\": a symbolic link on its way in the main checkout; left out",
                "worktree copy \"conf/local.json\": a symbolic link on its way in the worktree; left "
                "out",
                "worktree copy \".env\": the branch has files there; left as the branch has them"}));
  EXPECT_EQ(Sh(tmp_.path(), "ls outside | wc -l"), "0");
  EXPECT_FALSE(testutil::Exists(wt_ + "/.env"));
}

TEST(SetupKeyTest, ChangesWithTheCommandAndTheKeyFilesOnly) {
  testutil::TempDir wt;
  testutil::WriteFile(wt / "package-lock.json", "v1");
  testutil::WriteFile(wt / "other", "x");
  dag::WorktreePrep prep{.setup = "npm ci", .setup_key = {"package-lock.json"}};
  const std::string k1 = SetupKey(wt.path(), prep);
  EXPECT_EQ(k1.size(), 16u);
  testutil::WriteFile(wt / "other", "y");
  EXPECT_EQ(SetupKey(wt.path(), prep), k1);
  testutil::WriteFile(wt / "package-lock.json", "v2");
  EXPECT_NE(SetupKey(wt.path(), prep), k1);
  // The file is at v2 for both keys compared here, so only the command differs.
  prep.setup = "npm install";
  EXPECT_NE(SetupKey(wt.path(), prep),
            SetupKey(wt.path(), {.setup = "npm ci", .setup_key = {"package-lock.json"}}));
  EXPECT_EQ(SetupKey(wt.path(), {.setup = "npm ci"}), "");  // no key: set up every time
}

TEST(SlotPoolTest, TheLowestFreeSlotAndPortsOfItsOwn) {
  SlotPool slots;
  EXPECT_EQ(slots.Take(), 0);
  EXPECT_EQ(slots.Take(), 1);
  EXPECT_EQ(slots.Take(), 2);
  // Slots 0 and 2 are still taken, so the next one is 1 and not 3.
  slots.Give(1);
  EXPECT_EQ(slots.Take(), 1);
  // Slot 2 starts two blocks of 100 ports up: 20000 + 200.
  EXPECT_EQ(NodeVariables("b", 2, 20000, ""),
            (std::vector<std::string>{"ZUV_NODE_ID=b", "ZUV_SLOT=2", "ZUV_PORT_BASE=20200"}));
  EXPECT_EQ(NodeVariables("a", 0, 9000, "/t").back(), "TEMP=/t");
}

TEST(HeadAndTailTest, KeepsBothEndsOfLongOutput) {
  EXPECT_EQ(HeadAndTail("a\nb\nc\n", 2), "a\nb\nc");
  EXPECT_EQ(HeadAndTail("1\n2\n3\n4\n5\n6\n", 2), "1\n2\n… 2 lines left out …\n5\n6");
}

}  // namespace
}  // namespace node
