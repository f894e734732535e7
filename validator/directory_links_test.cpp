#include "validator/directory_links.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "validator/test_support.h"
#include "validator/validator.h"

namespace norv::upgrader::internal {
namespace {

using validatortest::CaptureStdout;
using Paths = std::vector<std::string>;

TEST(FoldedPathTest, OneSpellingPerPath) {
  const struct {
    const char* path;
    const char* folded;
  } cases[] = {
      {"/var/tmp", "/var/tmp"},       {"/var/tmp/", "/var/tmp"},   {"//var///tmp", "/var/tmp"},
      {"/var/./tmp/.", "/var/tmp"},   {"/var/tmp/../x", "/var/tmp/../x"},
      {"/", "/"},                     {"//", "/"},                 {"/.", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(FoldedPath(c.path), c.folded) << c.path;
}

class DirectoryLinksTest : public validatortest::TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_TRUE(dir.MakeDirectory("root/usr"));
    ASSERT_TRUE(dir.MakeDirectory("root/usr/lib"));
    ASSERT_TRUE(dir.MakeDirectory("root/etc"));
    ASSERT_TRUE(dir.MakeDirectory("root/etc/victim"));
    ASSERT_TRUE(dir.WriteFile("root/etc/file", "x"));
    for (const char* listed : {"usr", "usr/lib", "etc"}) db.AddDirectory(Path(listed), 0755);
  }

  std::vector<std::string> HeldPaths(const DirectoryLinks& links) {
    std::vector<std::string> paths;
    for (const HeldLink& link : links.Held()) paths.push_back(link.path);
    return paths;
  }
};

// Only an alias of a listed directory on the same filesystem stands for the
// directory; every other link at a listed directory is held, with its cause.
TEST_F(DirectoryLinksTest, OnlyAnAliasOfAListedDirectoryIsFollowed) {
  const struct {
    const char* name;
    std::string target;
    bool alias;
    LinkFault fault;
    std::string resolved;
  } cases[] = {
      {"relative alias", "usr/lib", true, LinkFault::kUnresolved, ""},
      {"absolute alias", Path("usr/lib"), true, LinkFault::kUnresolved, ""},
      {"to a directory nobody listed", "etc/victim", false, LinkFault::kNotListed,
       Path("etc/victim")},
      {"to a file", "etc/file", false, LinkFault::kNotADirectory, Path("etc/file")},
      {"dangling", "no/such", false, LinkFault::kUnresolved, ""},
      {"a loop", "lib", false, LinkFault::kUnresolved, ""},
      // /dev is another filesystem than any test directory.
      {"to another filesystem, listed there", "/dev", false, LinkFault::kOtherFilesystem, "/dev"},
  };
  db.AddDirectory("/dev", 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Path("lib").c_str());
    ASSERT_TRUE(dir.MakeLink("root/lib", c.target));
    ASSERT_TRUE(db.Exec("DELETE FROM dirs WHERE path = '" + Path("lib") + "';"));
    db.AddDirectory(Path("lib"), 0755);
    DirectoryLinks links;
    ASSERT_TRUE(links.Find(db.Handle()));
    EXPECT_EQ(links.Holds(Path("lib/x")), !c.alias);
    if (c.alias) {
      EXPECT_TRUE(links.Held().empty());
      continue;
    }
    ASSERT_EQ(links.Held().size(), 1u);
    EXPECT_EQ(links.Held()[0].path, Path("lib"));
    EXPECT_EQ(links.Held()[0].fault, c.fault);
    EXPECT_EQ(links.Held()[0].resolved, c.resolved);
  }
}

// A held link holds every path below it by its text, however it is
// written; a link below a held one is never looked at, and a link where no
// directory is listed is none of this class's business.
TEST_F(DirectoryLinksTest, WhatAHeldLinkHolds) {
  ASSERT_TRUE(dir.MakeLink("root/var", "etc/victim"));
  ASSERT_TRUE(dir.MakeLink("root/etc/victim/inner", "/tmp"));
  ASSERT_TRUE(dir.MakeLink("root/unlisted", "etc/victim"));
  db.AddDirectory(Path("var/inner"), 0755);  // /etc/victim/inner through the held /var
  db.AddDirectory(Path("var") + "/", 0755);
  DirectoryLinks links;
  ASSERT_TRUE(links.Find(db.Handle()));
  EXPECT_EQ(HeldPaths(links), Paths{Path("var")});
  for (const std::string& path :
       {Path("var"), Path("var/"), Path("var/a/b"), Path("var//a"), Path("var/./a"),
        Path("var/../etc/file"), Path("var/inner/x")}) {
    EXPECT_TRUE(links.Holds(path)) << path;
  }
  for (const std::string& path : {Path("variable"), Path("va"), Path("etc/x"), Path("unlisted/x"),
                                  Path("usr/lib/x")}) {
    EXPECT_FALSE(links.Holds(path)) << path;
  }
}

// A path that reaches a held link through an alias is held as well: its
// text says nothing, the links on its way do.
TEST_F(DirectoryLinksTest, APathThroughAnAliasReachesTheHeldLink) {
  ASSERT_TRUE(dir.MakeLink("root/usr/lib/modules", "../../etc/victim"));
  ASSERT_TRUE(dir.MakeLink("root/lib", "usr/lib"));
  ASSERT_TRUE(dir.MakeLink("root/etc/up", ".."));
  // Links where no directory is listed, leading onto the held link.
  ASSERT_TRUE(dir.MakeLink("root/etc/mods", "../lib/modules"));
  ASSERT_TRUE(dir.MakeLink("root/etc/abs", Path("etc/mods")));
  db.AddDirectory(Path("lib"), 0755);
  db.AddDirectory(Path("usr/lib/modules"), 0755);
  DirectoryLinks links;
  ASSERT_TRUE(links.Find(db.Handle()));
  EXPECT_EQ(HeldPaths(links), Paths{Path("usr/lib/modules")});
  for (const std::string& path : {Path("lib/modules"), Path("lib/modules/6.1/a.ko"),
                                  Path("lib//./modules/x"), Path("etc/../lib/modules"),
                                  Path("etc/up/lib/modules"), Path("etc/mods/x"),
                                  Path("etc/abs/y/z")}) {
    EXPECT_TRUE(links.Holds(path)) << path;
  }
  // Where the held link leads, reached another way, is not the link.
  for (const std::string& path : {Path("lib/module"), Path("lib/x"), Path("etc/victim/x"),
                                  Path("lib/missing/modules"), Path("etc/mods"), Path("etc/abs")}) {
    EXPECT_FALSE(links.Holds(path)) << path;
  }
}

TEST_F(DirectoryLinksTest, NoDirsTableHoldsNothing) {
  ASSERT_TRUE(db.Exec("DROP TABLE dirs;"));
  DirectoryLinks links;
  EXPECT_FALSE(links.Find(db.Handle()));
  EXPECT_FALSE(links.Holds(Path("anything")));
}

// The validation lists the rows at and below a held link apart from the
// work lists, without looking at what the link leads to; the rows below an
// alias are compared through it as usual.
TEST_F(DirectoryLinksTest, TheValidationHoldsTheRowsBelowAHeldLink) {
  ASSERT_TRUE(dir.MakeLink("root/opt", "etc/victim"));
  ASSERT_TRUE(dir.MakeLink("root/lib", "usr/lib"));
  db.AddDirectory(Path("opt"), 0755);
  db.AddDirectory(Path("opt/app"), 0755);
  db.AddFile(Path("opt/app/a.txt"), 0644, "a\n");
  db.AddLink(Path("opt/app/l"), "a.txt");
  db.AddDirectory(Path("lib"), 0755);
  db.AddFile(Path("lib/b.txt"), 0644, "b\n");
  upgrader::Validator validator(db.Handle(), false);
  std::string output = ValidateAll(validator);
  EXPECT_EQ(output, Path("lib/b.txt") + " requires 2 bytes.\n");
  EXPECT_EQ(validator.HeldItems(),
            (Paths{Path("opt"), Path("opt/app"), Path("opt/app/a.txt"), Path("opt/app/l")}));
  ASSERT_EQ(validator.HeldLinks().size(), 1u);
  EXPECT_EQ(validator.HeldLinks()[0].path, Path("opt"));
  EXPECT_TRUE(validator.MissingDirectories().empty());
  EXPECT_EQ(validator.FilesToReplace(), Paths{Path("lib/b.txt")});
  EXPECT_TRUE(validator.LinksToCreate().empty());
  EXPECT_EQ(validator.SpaceRequired(), 2u);
  EXPECT_EQ(validator.ItemsChecked(), 9u);
  EXPECT_EQ(validator.UpdatesRequired(), 5u);

  // The repair never reaches them: nothing appears where the link leads.
  CaptureStdout([&] {
    EXPECT_TRUE(validator.RepairDirectories());
    EXPECT_TRUE(validator.RepairFiles());
    EXPECT_TRUE(validator.RepairLinks());
  });
  EXPECT_EQ(validatortest::Names(dir / "root/etc/victim"), Paths{});
  EXPECT_TRUE(validatortest::IsLink(Path("opt")));
  EXPECT_EQ(validatortest::ReadFile(dir / "root/usr/lib/b.txt"), "b\n");
  EXPECT_EQ(validator.HeldItems().size(), 4u);
}

}  // namespace
}  // namespace norv::upgrader::internal
