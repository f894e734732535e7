// The package writer used as a library, as the end-to-end tests use it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fwpkg/fwpkg_test_support.h"
#include "fwpkg/package_builder.h"
#include "fwpkg/package_writer.h"

namespace norv::fwpkg {
namespace {

using testing::ReadFile;
using testing::ScratchDirectory;
using testing::WriteFile;

// The same header, contents and fields go to both classes, so comparing the bytes checks the
// streaming writer against the in-memory builder.
TEST(PackageWriter, WritesWhatTheBuilderBuilds) {
  ScratchDirectory scratch;
  std::vector<FileEntry> entries;
  PackageBuilder builder;
  PackageHeaderFields header;
  header.textC = "12345678";
  header.valueB = 0x01020304;
  builder.SetHeader(header);
  // One byte, 70000 bytes and none: an odd length, a long entry and an empty one.
  const std::vector<std::string> contents = {"a", std::string(70000, 'b'), ""};
  for (size_t i = 0; i < contents.size(); ++i) {
    const std::string path = scratch.Path("in" + std::to_string(i));
    WriteFile(path, contents[i]);
    EntryHeaderFields fields{static_cast<uint32_t>(i), 9, "entry" + std::to_string(i)};
    entries.push_back({path, fields});
    builder.AddEntry(contents[i], fields);
  }
  const std::string out = scratch.Path("ud.pkg");
  std::string error;
  ASSERT_TRUE(WritePackageFile(out, header, entries, &error)) << error;
  // The builder needs no file, so a difference here comes from how one of the two lays out or
  // copies the entries.
  EXPECT_EQ(ReadFile(out), builder.Bytes());
  EXPECT_EQ(builder.EntryHeaderOffset(0), 128u);
  // Entries follow each other without padding: 128 bytes of package header, 128 of the first
  // entry's header, its 1 byte of data and the second header put this data at 385, an odd offset.
  EXPECT_EQ(builder.EntryDataOffset(1), 128u + 128u + 1u + 128u);
}

TEST(PackageWriter, Refusals) {
  ScratchDirectory scratch;
  const std::string input = scratch.Path("input");
  WriteFile(input, "data");
  const std::string out = scratch.Path("ud.pkg");
  PackageHeaderFields longText;
  longText.textD = "123456789";

  // Each case is refused for one reason, and the whole error line is compared, including the name
  // it starts with.
  const struct {
    PackageHeaderFields header;
    std::vector<FileEntry> entries;
    std::string error;
  } cases[] = {
      {{}, {}, out + ": a package needs at least one entry"},
      {longText, {{input, {}}}, out + ": text D is 9 bytes long; its field holds 8"},
      {{}, {{input, {0, 0, std::string(33, 'n')}}},
       input + ": entry text A is 33 bytes long; its field holds 32"},
      // Its size says 0, yet reading it gives bytes.
      {{}, {{"/proc/version", {}}}, "/proc/version: changed size while being packed"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(WritePackageFile(out, c.header, c.entries, &error));
    EXPECT_EQ(error, c.error);
    // The input is the one name left, so a refusal leaves neither the package nor its temporary
    // file behind.
    EXPECT_EQ(scratch.Names(), std::vector<std::string>{"input"}) << c.error;
  }
}

TEST(PackageBuilder, RefusesTextsLongerThanTheirFields) {
  PackageHeaderFields header;
  header.textA = std::string(33, 'x');
  PackageBuilder builder;
  // SetHeader and AddEntry return the builder and take the long text without complaint; the length
  // is reported by Build.
  builder.SetHeader(header).AddEntry("data");
  std::string package, error;
  EXPECT_FALSE(builder.Build(&package, &error));
  EXPECT_EQ(error, "text A is 33 bytes long; its field holds 32");
}

}  // namespace
}  // namespace norv::fwpkg
