#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "utils/file_types.h"

#include "validator/test_support.h"
#include "validator/validator.h"

namespace norv::upgrader {
namespace {

using validatortest::CaptureStdout;
using validatortest::IsLink;
using validatortest::LogRecord;
using validatortest::ReadFile;
using validatortest::StagingLeftovers;
namespace fsdb = upgrader::fsdb;
using Paths = std::vector<std::string>;
using Records = std::vector<LogRecord>;

std::string LinkTarget(const std::string& path) {
  char buffer[256];
  ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  return length < 0 ? "<none>" : std::string(buffer, static_cast<size_t>(length));
}

class RepairLinksTest : public validatortest::TreeTest {};

struct LinkCase {
  const char* name;
  // Puts something at the link's path before validation.
  std::function<void(testutil::TempDir&)> live;
  // Also decides whether the path must have left the list after the repair.
  bool created;
  Records log;  // debug mode; @ stands for the path
  std::string output;
};

TEST_F(RepairLinksTest, Cases) {
  const std::string l = Path("l");
  auto nothing = [](testutil::TempDir&) {};
  const LinkCase cases[] = {
      {"missing", nothing, true, {{7, "Successfully linked @ to target\n"}}, "Unable to lstat @\n"},
      {"other target",
       [](testutil::TempDir& dir) { ASSERT_TRUE(dir.MakeLink("root/l", "elsewhere")); }, true,
       {{7, "Must remove before recreating @\n"}, {7, "Successfully linked @ to target\n"}}, ""},
      {"a regular file",
       [](testutil::TempDir& dir) { ASSERT_TRUE(dir.WriteFile("root/l", "old content")); }, true,
       {{7, "Must remove before recreating @\n"}, {7, "Successfully linked @ to target\n"}},
       "Link @ has mode 33188\n"},
      {"a directory", [](testutil::TempDir& dir) { ASSERT_TRUE(dir.MakeDirectory("root/l")); },
       false, {{3, "Unable to create link @: a directory stands there\n"}},
       "Link @ has mode 16877\n"},
      {"a FIFO", [](testutil::TempDir& dir) { ASSERT_EQ(mkfifo((dir / "root/l").c_str(), 0644), 0); },
       false, {{7, "ERROR: Unable to create @\n"}}, "Link @ has mode 4516\n"},
  };
  auto withPath = [&](std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, l);
    return text;
  };
  db.AddLink(l, "target");
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(l);
    c.live(dir);
    Validator validator(db.Handle(), true);
    ValidateAll(validator);
    ASSERT_EQ(validator.LinksToCreate(), Paths{l});
    log.Clear();
    std::string output = CaptureStdout([&] { EXPECT_TRUE(validator.RepairLinks()); });
    Records expected;
    for (const LogRecord& r : c.log) expected.push_back({r.priority, withPath(r.text)});
    EXPECT_EQ(log.Records(), expected);
    EXPECT_EQ(output, withPath(c.output));
    EXPECT_EQ(validator.LinksToCreate(), c.created ? Paths{} : Paths{l});
    if (c.created) {
      EXPECT_EQ(LinkTarget(l), "target");
    }
    EXPECT_TRUE(StagingLeftovers(Path("")).empty());
  }
}

// A directory where a link must stand is never removed, whatever it holds.
TEST_F(RepairLinksTest, ADirectoryInALinksPlaceStays) {
  ASSERT_TRUE(dir.MakeDirectory("root/l"));
  ASSERT_TRUE(dir.WriteFile("root/l/inside", "kept"));
  db.AddLink(Path("l"), "target");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  EXPECT_TRUE(validator.RepairLinks());
  EXPECT_EQ(ReadFile(Path("l/inside")), "kept");
  EXPECT_EQ(validator.LinksToCreate(), Paths{Path("l")});
  EXPECT_TRUE(StagingLeftovers(Path("")).empty());
}

// A wrong link is replaced through a temporary of its own: a user's file
// named as a temporary once was stays, and no temporary or journal is left.
TEST_F(RepairLinksTest, ReplacementLeavesOtherNamesAlone) {
  ASSERT_TRUE(dir.MakeLink("root/l", "elsewhere"));
  ASSERT_TRUE(dir.WriteFile("root/.treecheck-l", "a user's file"));
  db.AddLink(Path("l"), "target");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  EXPECT_TRUE(validator.RepairLinks());
  EXPECT_EQ(LinkTarget(Path("l")), "target");
  EXPECT_EQ(ReadFile(Path(".treecheck-l")), "a user's file");
  // The user's file shares the prefix and is found as well, so a list of it alone means the
  // repair's own temporary is gone.
  EXPECT_EQ(StagingLeftovers(Path("")), Paths{".treecheck-l"});
  // The journal is local to RepairLinks and removes its records when destroyed, so nothing may
  // remain once the call has returned.
  EXPECT_TRUE(validatortest::JournalLeftovers().empty());
}

// A regular file in a link's place is replaced by a new link renamed over
// it: the old file's data goes with its name only (a hard link to it keeps
// it), and nothing else is left beside it.
TEST_F(RepairLinksTest, AFileInALinksPlaceIsReplaced) {
  ASSERT_TRUE(dir.WriteFile("root/l", "old content"));
  ASSERT_EQ(link(Path("l").c_str(), Path("hard").c_str()), 0);
  db.AddLink(Path("l"), "target");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  log.Clear();
  EXPECT_TRUE(validator.RepairLinks());
  EXPECT_TRUE(log.Records().empty());
  EXPECT_EQ(LinkTarget(Path("l")), "target");
  EXPECT_EQ(ReadFile(Path("hard")), "old content");
  EXPECT_TRUE(validator.LinksToCreate().empty());
  EXPECT_TRUE(StagingLeftovers(Path("")).empty());
  EXPECT_TRUE(validatortest::JournalLeftovers().empty());
}

// "uid:gid" of the link itself.
std::string LinkOwner(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "<none>";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

// The owner is the link's own (lchown): a right link of another owner is
// recreated, a new one gets it, and what a link points to is never changed.
TEST(RepairLinkOwners, EveryLinkGetsTheOwnerItsRowRecords) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.MakeDirectory("root"));
  validatortest::FsDatabase db(dir / "fs.db", validatortest::OwnedSchema());
  const std::string right = dir / "root/right", wrong = dir / "root/wrong",
                    missing = dir / "root/missing", file = dir / "root/file",
                    unowned = dir / "root/unowned";
  ASSERT_TRUE(dir.WriteFile("target", "t"));
  for (const std::string& path : {right, wrong}) ASSERT_EQ(symlink("../target", path.c_str()), 0);
  ASSERT_EQ(lchown(wrong.c_str(), 0, 42), 0);
  ASSERT_TRUE(dir.WriteFile("root/file", "a file"));
  ASSERT_EQ(symlink("../target", unowned.c_str()), 0);
  ASSERT_EQ(lchown(unowned.c_str(), 7, 8), 0);
  for (const std::string& path : {right, wrong, missing, file, unowned}) db.AddLink(path, "../target");
  for (const std::string& path : {right, wrong, missing, file}) db.SetOwner(fsdb::kLinks, path, 5, 6);
  db.SetOwner(fsdb::kLinks, right, 0, 0);
  Validator validator(db.Handle(), false);
  CaptureStdout([&] { ASSERT_TRUE(validator.ValidateLinks()); });
  EXPECT_EQ(validator.LinksToCreate(), (Paths{wrong, missing, file}));
  EXPECT_TRUE(validator.RepairLinks());
  EXPECT_TRUE(validator.LinksToCreate().empty());
  for (const std::string& path : {wrong, missing, file}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LinkTarget(path), "../target");
    EXPECT_EQ(LinkOwner(path), "5:6");
  }
  EXPECT_EQ(LinkOwner(unowned), "7:8");  // no owner recorded: left as it is
  struct stat st;
  ASSERT_EQ(stat((dir / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(RepairLinksTest, UnrepairableRowsStayListed) {
  db.AddLink(Path("none/l"), "target");  // parent missing
  db.AddLink(Path("null"), std::nullopt);  // an empty target cannot be created
  db.AddLink(Path("gone"), "target");
  db.AddLink(Path("ok"), "target");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  // The row vanishes after its path was listed: the repair finds no target, logs nothing for it
  // and keeps it listed.
  ASSERT_TRUE(db.Exec("DELETE FROM links WHERE path LIKE '%gone';"));
  log.Clear();
  EXPECT_TRUE(validator.RepairLinks());
  EXPECT_EQ(log.Records(), (Records{{7, "ERROR: Unable to create " + Path("none/l") + "\n"},
                                    {7, "ERROR: Unable to create " + Path("null") + "\n"}}));
  EXPECT_EQ(validator.LinksToCreate(), (Paths{Path("none/l"), Path("null"), Path("gone")}));
  EXPECT_EQ(LinkTarget(Path("ok")), "target");
}

// The loop's own new link may make a later row's path an alias of a held
// link: that row is not made, and the held link stays as it was.
TEST_F(RepairLinksTest, ALinkMadeOnTheWayNeverLeadsOntoAHeldLink) {
  ASSERT_TRUE(dir.MakeDirectory("root/usr"));
  ASSERT_TRUE(dir.MakeDirectory("root/unlisted"));
  ASSERT_TRUE(dir.MakeLink("root/usr/modules", "../unlisted"));
  db.AddDirectory(Path("usr"), 0755);
  db.AddDirectory(Path("usr/modules"), 0755);  // held: it leads to a directory nobody listed
  db.AddLink(Path("alias"), "usr");
  db.AddLink(Path("alias/modules"), "elsewhere");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  ASSERT_EQ(validator.LinksToCreate(), (Paths{Path("alias"), Path("alias/modules")}));
  log.Clear();
  EXPECT_TRUE(validator.RepairLinks());
  EXPECT_EQ(LinkTarget(Path("alias")), "usr");
  EXPECT_EQ(LinkTarget(Path("usr/modules")), "../unlisted");
  EXPECT_EQ(validator.LinksToCreate(), Paths{Path("alias/modules")});
  EXPECT_EQ(log.Records(), (Records{{3, "Unable to create link " + Path("alias/modules") +
                                            ": it leads through a held link\n"}}));
}

// The two directories differ only in case, so a match that ignores case, as SQLite's LIKE does by
// default for ASCII, would repair both links.
TEST_F(RepairLinksTest, PrefixIsCaseSensitive) {
  db.AddLink(Path("lib/a"), "x");
  db.AddLink(Path("LIB/b"), "x");
  ASSERT_TRUE(dir.MakeDirectory("root/lib"));
  ASSERT_TRUE(dir.MakeDirectory("root/LIB"));
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  EXPECT_TRUE(validator.RepairLinks(Path("lib/")));
  EXPECT_EQ(validator.LinksToCreate(), Paths{Path("LIB/b")});
  EXPECT_EQ(LinkTarget(Path("lib/a")), "x");
  EXPECT_EQ(LinkTarget(Path("LIB/b")), "<none>");
}

TEST_F(RepairLinksTest, LookupThatCannotBePrepared) {
  db.AddLink(Path("l"), "x");
  Validator validator(db.Handle(), false);
  ValidateAll(validator);
  // Validation has already read the table, so only the repair's own query meets the renamed
  // column.
  ASSERT_TRUE(db.Exec("ALTER TABLE links RENAME COLUMN target TO destination;"));
  EXPECT_FALSE(validator.RepairLinks());
  EXPECT_STREQ(sqlite3_errmsg(db.Handle()), "no such column: target");
  EXPECT_EQ(validator.LinksToCreate(), Paths{Path("l")});
  EXPECT_TRUE(validator.RepairLinks(Path("other/")));  // nothing selected, nothing prepared
}

}  // namespace
}  // namespace norv::upgrader
