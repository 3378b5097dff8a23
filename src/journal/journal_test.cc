/*
 * Tests the journal file and the decisions built on it. The first part saves, loads and hashes
 * entries, including files that are damaged or replaced by links; the second runs DecideReuse over
 * a small graph whose nodes all finished. ReuseFixture keeps the graph, journal and branch heads
 * in agreement, so each case changes one thing and sees which nodes lose their reuse.
 */
#include "journal/journal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "journal/reruns.h"
#include "journal/reuse.h"
#include "testutil/testutil.h"

namespace journal {
namespace {

using testutil::TempDir;

// The title and prompt are derived from the id, so two calls with the same arguments give nodes
// with the same digest.
dag::Node node(const std::string& id, std::vector<std::string> deps = {}) {
  dag::Node n;
  n.ID = id;
  n.Title = "title of " + id;
  n.Prompt = "do " + id;
  n.DependsOn = std::move(deps);
  return n;
}

// The prefix "w/" is why the journal keys in these tests read "w/a", "w/b" and so on.
model::Options Options() {
  model::Options o;
  o.Base = "origin/main";
  o.BranchPrefix = "w/";
  return o;
}

TEST(JournalTest, SavesAndLoadsEveryField) {
  TempDir tmp;
  Journal j = Journal::Load(tmp / "journal.json").value();
  EXPECT_TRUE(j.Entries().empty());
  j.Put(
      "w/a",
      {"h1", {"c0", "c1"}, "done", "c2", "https://pr/1", "", model::Usage{1000, 100, 800, 0.25}});
  // Complements the first entry: no parents, commit, pull request or usage, but an error and a
  // duration, so between them the fields are seen both set and unset.
  j.Put("w/b",
        {"h2", {}, "verify-failed", "", std::nullopt, "the gate said no", std::nullopt, 93125});
  ASSERT_TRUE(j.Save());
  Journal back = Journal::Load(tmp / "journal.json").value();
  EXPECT_EQ(back.Entries(), j.Entries());
  // Nothing is left beside it.
  EXPECT_EQ(testutil::Sh(tmp.path(), "ls"), "journal.json");
}

// The plan weighs chains by how long their nodes took last time; a node
// never timed counts as the average, and with none timed, by node counts.
TEST(JournalTest, ChainWeightsAreTheLastDurations) {
  dag::DAG d;
  // The expected weights follow this order. With a at 100 and c at 40, the untimed b gets (100 +
  // 40) / 2 = 70; when only c has a usable 12, all three get 12.
  d.Nodes = {node("a"), node("b", {"a"}), node("c")};
  struct Case {
    std::string name;
    std::map<std::string, std::string> journal;  // key → its entry's durationMs
    std::vector<double> want;
  } cases[] = {
      {"none timed", {}, {}},
      {"all timed", {{"w/a", "100"}, {"w/b", "40"}, {"w/c", "7"}}, {100, 40, 7}},
      {"one untimed", {{"w/a", "100"}, {"w/c", "40"}}, {100, 70, 40}},
      {"nonsense is untimed", {{"w/a", "-5"}, {"w/b", "\"9\""}, {"w/c", "12"}}, {12, 12, 12}},
      {"another prefix's", {{"x/a", "100"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by hand rather than through Put, because the cases need durations an entry cannot
    // hold, such as the string "9".
    std::string doc = R"({"format":1,"nodes":{)";
    for (const auto& [key, ms] : c.journal)
      doc += (doc.back() == '{' ? "" : ",") + std::string("\"") + key +
             R"(":{"definition":"h","startedFrom":[],"status":"done","durationMs":)" + ms + "}";
    TempDir tmp;
    testutil::WriteFile(tmp / "journal.json", doc + "}}");
    Journal j = Journal::Load(tmp / "journal.json").value();
    EXPECT_EQ(ChainWeights(d, Options(), j), c.want);
  }
}

TEST(JournalTest, TextThatIsNoJournalIsAnEmptyOne) {
  TempDir tmp;
  for (const char* text :
       {"", "{", "[]", R"({"format":2,"nodes":{}})", R"({"format":1,"nodes":[]})"}) {
    testutil::WriteFile(tmp / "journal.json", text);
    EXPECT_TRUE(Journal::Load(tmp / "journal.json").value().Entries().empty()) << text;
  }
}

// What an agent could plant where the journal or its temporary file goes
// is an error, never followed, written through or taken for no journal.
TEST(JournalTest, PlantedFilesAreErrorsNotEmptyJournals) {
  TempDir tmp;
  testutil::WriteFile(tmp / "outside", "keep");
  // The link points to a readable file, so following it would succeed and yield an empty journal;
  // only refusing the link gives the error expected below.
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "journal.json").c_str()), 0);
  auto linked = Journal::Load(tmp / "journal.json");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            "the run journal cannot be read (move it away to start afresh, losing what --resume "
            "would reuse): open " +
                (tmp / "journal.json") + ": too many levels of symbolic links");
  testutil::Sh(tmp.path(), "rm journal.json");

  // The link is gone, so this load finds no file and starts empty.
  Journal j = Journal::Load(tmp / "journal.json").value();
  j.Put("w/a", {"h", {}, "done", "c", std::nullopt, "", std::nullopt});
  // Whatever stands at names a save might use for its new file, a folder or
  // a link out, neither stops the save nor is written through.
  const std::string pid = std::to_string(::getpid());
  // Serials 0 to 3 become folders and 4 to 7 links to the outside file, so names built from this
  // process's id and a low serial are already taken.
  for (int serial = 0; serial < 8; ++serial)
    testutil::Sh(tmp.path(), fmt::format("{} .journal.json.{}-{}.tmp",
                                         serial < 4 ? "mkdir" : "ln -s outside", pid, serial));
  testutil::Sh(tmp.path(), "ln -s outside journal.json.tmp-" + pid);
  ASSERT_TRUE(j.Save());
  EXPECT_EQ(testutil::ReadFile(tmp / "outside"), "keep");
  // lstat looks at the name itself; stat would follow a link and report a regular file even if the
  // save had left one there.
  struct stat st;
  ASSERT_EQ(::lstat((tmp / "journal.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(JournalTest, DefinitionHashSeesWhatShapesTheWork) {
  const model::Options opts = Options();
  const dag::Node a = node("a", {"p"});
  const std::string h = DefinitionHash(a, opts);
  EXPECT_EQ(h, DefinitionHash(a, opts));
  EXPECT_EQ(h.size(), 16u);

  // Each edit is applied to fresh copies of the node and options, so a digest that differs is owed
  // to that edit alone.
  std::vector<std::pair<const char*, std::function<void(dag::Node&, model::Options&)>>> edits = {
      {"prompt", [](dag::Node& n, model::Options&) { n.Prompt += "!"; }},
      {"title", [](dag::Node& n, model::Options&) { n.Title += "!"; }},
      {"deps", [](dag::Node& n, model::Options&) { n.DependsOn.push_back("q"); }},
      {"verify",
       [](dag::Node& n, model::Options&) {
         n.Verify = dag::Verify{"make", "", 1000};
       }},
      {"retries", [](dag::Node& n, model::Options&) { n.Retries = 2; }},
      {"pr", [](dag::Node& n, model::Options&) { n.PR = false; }},
      {"agent", [](dag::Node& n, model::Options&) { n.Agent = "x"; }},
      {"model", [](dag::Node& n, model::Options&) { n.Model = "codex:gpt-5"; }},
      {"base", [](dag::Node&, model::Options& o) { o.Base = "origin/dev"; }},
      {"prefix", [](dag::Node&, model::Options& o) { o.BranchPrefix = "v/"; }},
      {"trust", [](dag::Node&, model::Options& o) { o.Trust = true; }},
  };
  for (auto& [what, edit] : edits) {
    dag::Node n = a;
    model::Options o = opts;
    edit(n, o);
    EXPECT_NE(DefinitionHash(n, o), h) << what;
  }
  // Options that only shape how the run goes leave it alone.
  model::Options o = opts;
  // Neither option is part of the digest, so changing how many nodes run at once does not cost a
  // rerun.
  o.MaxParallel = 9;
  o.KeepWorktrees = true;
  EXPECT_EQ(DefinitionHash(a, o), h);
}

// A chain a → b → c and a separate d, all finished last time.
struct ReuseFixture {
  model::Options opts = Options();
  // Children stand before their parents here, so a verdict cannot lean on list order. Cases
  // address nodes by index: 0 is c, 1 is b, 2 is a, 3 is d.
  dag::DAG d{{node("c", {"b"}), node("b", {"a"}), node("a"), node("d")}};
  Journal journal;
  Heads local, remote;

  ReuseFixture() {
    Put("a", {}, "done", "ca");
    Put("b", {"ca"}, "done", "cb");
    Put("c", {"cb"}, "done", "cc");
    Put("d", {}, "empty", "");
  }
  // Records a run of a node as it is defined now: the digest uses the current node and options, so
  // an edit made afterwards leaves the entry stale, while calling this again brings it up to date.
  // The id must be in the graph, since the search result is used unchecked.
  void Put(const std::string& id, std::vector<std::string> from, const std::string& status,
           const std::string& commit) {
    const dag::Node& n = *std::find_if(d.Nodes.begin(), d.Nodes.end(),
                                       [&](const dag::Node& x) { return x.ID == id; });
    const std::string key = JournalKey(opts, n);
    journal.Put(key, {DefinitionHash(n, opts), std::move(from), status, commit, std::nullopt, "",
                      std::nullopt});
    // Both heads start at the recorded commit, as after a push. With an empty commit the heads set
    // earlier stay as they are.
    if (!commit.empty()) local[key] = remote[key] = commit;
  }
  // "c b a d": the letters of the nodes that are reused, "-" for the others.
  std::string Reused() {
    // One letter per node in the graph's order, so "--RR" means c and b run again while a and d
    // are reused.
    std::string s;
    for (const ReuseVerdict& v : DecideReuse(d, dag::Graph(d), opts, journal, local, remote))
      s += v.reused ? "R" : "-";
    return s;
  }
  std::string Reason(size_t i) {
    return DecideReuse(d, dag::Graph(d), opts, journal, local, remote)[i].reason;
  }
};

TEST(ReuseTest, EverythingFinishedIsReused) {
  ReuseFixture f;
  EXPECT_EQ(f.Reused(), "RRRR");
}

// A node that runs again takes its descendants with it: editing b also reruns c, but leaves its
// parent a and the separate d alone. A missing local branch is no obstacle, whereas one at another
// commit is.
TEST(ReuseTest, WhatInvalidatesANodeAndEverythingBelowIt) {
  struct Case {
    const char* what;
    std::function<void(ReuseFixture&)> change;
    const char* reused;  // c b a d
    size_t node;         // whose reason is checked
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"edited middle", [](ReuseFixture& f) { f.d.Nodes[1].Prompt = "new"; }, "--RR", 1,
       "its definition changed"},
      {"edited middle, child", [](ReuseFixture& f) { f.d.Nodes[1].Prompt = "new"; }, "--RR", 0,
       "upstream \"b\" runs again"},
      {"failed last time", [](ReuseFixture& f) { f.Put("a", {}, "failed", ""); }, "---R", 2,
       "it ended failed last time"},
      {"never ran", [](ReuseFixture& f) { f.journal = Journal(); }, "----", 3,
       "no record of an earlier run"},
      {"remote gone", [](ReuseFixture& f) { f.remote.erase("w/b"); }, "--RR", 1,
       "branch \"w/b\" is gone from origin"},
      {"remote moved", [](ReuseFixture& f) { f.remote["w/c"] = "other"; }, "-RRR", 0,
       "branch \"w/c\" on origin moved since it was pushed"},
      {"local moved", [](ReuseFixture& f) { f.local["w/a"] = "other"; }, "---R", 2,
       "local branch \"w/a\" is not at the commit it pushed"},
      {"local gone", [](ReuseFixture& f) { f.local.erase("w/a"); }, "RRRR", 3, ""},
      {"parent rerun elsewhere", [](ReuseFixture& f) { f.Put("c", {"old"}, "done", "cc"); }, "-RRR",
       0, "its parents are not the commits it started from"},
      {"new prefix", [](ReuseFixture& f) { f.opts.BranchPrefix = "v/"; }, "----", 3,
       "no record of an earlier run"},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, since the change alters the graph, journal or heads in place.
    ReuseFixture f;
    c.change(f);
    EXPECT_EQ(f.Reused(), c.reused) << c.what;
    EXPECT_EQ(f.Reason(c.node), c.reason) << c.what;
  }
}

TEST(ReuseTest, AnEmptyParentHandsNoCommitOn) {
  ReuseFixture f;
  // Node e depends on d and a, but d ended "empty" without a commit, so "ca" alone is what e is
  // recorded as having started from. Counting d as an empty commit would make the lists differ and
  // rerun e.
  f.d.Nodes.push_back(node("e", {"d", "a"}));
  f.Put("e", {"ca"}, "done", "ce");
  EXPECT_EQ(f.Reused(), "RRRRR");
  model::Result r = ReusedResult(f.d.Nodes[4], f.opts, *f.journal.Find("w/e"));
  EXPECT_EQ(r.Branch, "w/e");
  EXPECT_EQ(r.Status, model::Status::kDone);
  EXPECT_EQ(r.commit, "ce");
  EXPECT_TRUE(r.reused);
}

TEST(ReuseTest, InPlaceNeedsNoBranches) {
  // The constructor filled the journal under branch keys and with digests taken before InPlace was
  // set, so it is emptied and a and b are recorded anew under their bare ids.
  ReuseFixture f;
  f.opts.InPlace = true;
  f.journal = Journal();
  f.local.clear();
  f.remote.clear();
  f.Put("a", {}, "done", "");
  // In place a leaves an empty commit, and b's record holds that empty string as its parent's
  // commit.
  f.Put("b", {""}, "done", "");
  EXPECT_EQ(f.journal.Entries().count("b"), 1u);
  // Only a and b have entries, so c and d run again even though no branch heads exist for any
  // node.
  EXPECT_EQ(f.Reused(), "-RR-");
}

}  // namespace
}  // namespace journal
