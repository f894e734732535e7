/*
 * Checks how the two header parsers treat good, short and damaged headers. The samples come from
 * the fwpkg encoders and are then altered in memory, so a test starts from well-formed bytes and
 * breaks one thing at a time. The outer header carries a digest of itself, which is tested during
 * parsing. An entry's digest also covers its data, so parsing only takes it over and
 * ValidateMD5Hash compares it afterwards.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fwpkg/header_encoding.h"
#include "upgradeFile/inner_file_information.h"
#include "upgradeFile/upgrade_file_information.h"

namespace norv::upgradeFile {
namespace {

using norv::fwpkg::EncodeEntryHeader;
using norv::fwpkg::EncodeOuterHeader;
using norv::fwpkg::EntryHeaderFields;
using norv::fwpkg::PackageHeaderFields;

struct OuterHeaderBytes {
  unsigned char bytes[128];
};

OuterHeaderBytes SampleOuterHeader() {
  PackageHeaderFields fields;
  fields.shortValue = 0x0102;
  fields.textA = "abc";
  // As wide as the field, so no terminating zero is stored; a parser that looked for one would run
  // on into textC.
  fields.textB = std::string(16, 'B');
  fields.textC = "cc";
  fields.valueA = 0x0A0B0C0D;
  fields.textD = "dddd";
  // The explicit length keeps the zero in the middle; from the literal alone the string would end
  // after the first e.
  fields.textE = std::string("e\0e", 3);
  fields.valueB = 0xFFFFFFFE;
  OuterHeaderBytes header;
  std::string error;
  // The total data length has its top bit set, which a parser going through a signed or narrower
  // type could distort.
  EXPECT_TRUE(EncodeOuterHeader(fields, 0x80000001u, header.bytes, &error)) << error;
  return header;
}

TEST(UpgradeFileInformation, ConstructedState) {
  UpgradeFileInformation info;
  EXPECT_FALSE(info.HeaderValid());
  EXPECT_EQ(info.ShortValue(), 0);
  EXPECT_EQ(info.TextA(), "");
  EXPECT_EQ(info.TextE(), "");
  EXPECT_EQ(info.ValueA(), 0u);
  EXPECT_EQ(info.ValueB(), 0u);
  EXPECT_EQ(info.FileSize(), 0u);
  EXPECT_EQ(info.HeaderSize(), 128u);
  EXPECT_EQ(info.ErrorMessage(), "");
  const unsigned char zero[16] = {};
  EXPECT_EQ(std::memcmp(info.MD5Hash(), zero, 16), 0);
}

TEST(UpgradeFileInformation, TakesOverEveryFieldAtFullWidth) {
  OuterHeaderBytes header = SampleOuterHeader();
  UpgradeFileInformation info;
  ASSERT_TRUE(info.ParseHeader(header.bytes, 128));
  EXPECT_TRUE(info.HeaderValid());
  EXPECT_EQ(info.ShortValue(), 0x0102);
  // Text comes back at the full width of its field, zeros included: 3 characters and 29 zeros make
  // 32.
  EXPECT_EQ(info.TextA(), std::string("abc") + std::string(29, '\0'));
  EXPECT_EQ(info.TextB(), std::string(16, 'B'));
  EXPECT_EQ(info.TextC(), std::string("cc") + std::string(6, '\0'));
  EXPECT_EQ(info.ValueA(), 0x0A0B0C0Du);
  EXPECT_EQ(info.TextD(), std::string("dddd") + std::string(4, '\0'));
  EXPECT_EQ(info.TextE(), std::string("e\0e", 3) + std::string(5, '\0'));
  EXPECT_EQ(info.ValueB(), 0xFFFFFFFEu);
  EXPECT_EQ(info.FileSize(), 0x80000001u);
  EXPECT_EQ(std::memcmp(info.MD5Hash(), header.bytes + 112, 16), 0);
  EXPECT_EQ(info.ErrorMessage(), "");
}

TEST(UpgradeFileInformation, RefusesShortBuffer) {
  OuterHeaderBytes header = SampleOuterHeader();
  UpgradeFileInformation info;
  // One byte short is enough to be refused, although the buffer behind the pointer really holds
  // all 128.
  EXPECT_FALSE(info.ParseHeader(header.bytes, 127));
  EXPECT_EQ(info.ErrorMessage(), "Buffer is smaller than header size");
  EXPECT_FALSE(info.HeaderValid());
}

TEST(UpgradeFileInformation, RefusesEachIdentityByte) {
  for (int i = 0; i < 6; ++i) {
    OuterHeaderBytes header = SampleOuterHeader();
    // The flipped bit spoils the digest too, so the message expected below also shows that the
    // identity is tested before the digest.
    header.bytes[i] ^= 0x01;
    UpgradeFileInformation info;
    EXPECT_FALSE(info.ParseHeader(header.bytes, 128)) << "byte " << i;
    EXPECT_EQ(info.ErrorMessage(), "Header identity failed") << "byte " << i;
    EXPECT_EQ(info.FileSize(), 0u) << "fields are not taken over";
  }
}

TEST(UpgradeFileInformation, DigestFailureKeepsTheRejectedFields) {
  OuterHeaderBytes header = SampleOuterHeader();
  // The length ended in 0x01, and 0x01 ^ 0x10 is 0x11, hence the 0x80000011 expected below. The
  // fields are filled in before the digest is tested, so callers must go by HeaderValid(), not by
  // the values.
  header.bytes[91] ^= 0x10;  // low byte of the total data length
  UpgradeFileInformation info;
  EXPECT_FALSE(info.ParseHeader(header.bytes, 128));
  EXPECT_EQ(info.ErrorMessage(), "Header MD5 check failed");
  EXPECT_FALSE(info.HeaderValid());
  EXPECT_EQ(info.FileSize(), 0x80000011u);
  EXPECT_EQ(info.ShortValue(), 0x0102);
}

struct EntryHeaderBytes {
  unsigned char bytes[128];
};

EntryHeaderBytes SampleEntryHeader() {
  EntryHeaderFields fields;
  fields.valueA = 1;
  fields.valueB = 0xC0FFEE00;
  fields.textA = std::string(32, 'n');
  EntryHeaderBytes header;
  std::string error;
  EXPECT_TRUE(EncodeEntryHeader(fields, 4096, header.bytes, &error)) << error;
  // Arbitrary bytes in place of a real MD5: parsing still has to succeed and hand them over
  // unchanged.
  for (int i = 0; i < 16; ++i) header.bytes[112 + i] = static_cast<unsigned char>(i);
  return header;
}

TEST(InnerFileInformation, TakesOverFieldsWithoutTestingTheDigest) {
  EntryHeaderBytes header = SampleEntryHeader();
  InnerFileInformation info;
  ASSERT_TRUE(info.ParseHeader(header.bytes, 128));
  EXPECT_EQ(info.ValueA(), 1u);
  EXPECT_EQ(info.ValueB(), 0xC0FFEE00u);
  EXPECT_EQ(info.FileSize(), 4096u);
  EXPECT_EQ(info.TextA(), std::string(32, 'n'));
  EXPECT_EQ(std::memcmp(info.MD5Hash(), header.bytes + 112, 16), 0);
}

TEST(InnerFileInformation, RefusesShortBufferAndEachIdentityByte) {
  EntryHeaderBytes header = SampleEntryHeader();
  InnerFileInformation info;
  EXPECT_FALSE(info.ParseHeader(header.bytes, 127));
  EXPECT_EQ(info.ErrorMessage(), "Buffer is smaller than header size");
  for (int i = 0; i < 4; ++i) {
    // Parsed by a fresh object each time, so the FileSize() of 0 shows that a refused header sets
    // no field.
    EntryHeaderBytes damaged = SampleEntryHeader();
    damaged.bytes[i] ^= 0x80;
    InnerFileInformation fresh;
    EXPECT_FALSE(fresh.ParseHeader(damaged.bytes, 128)) << "byte " << i;
    EXPECT_EQ(fresh.ErrorMessage(), "Internal file header identity failed");
    EXPECT_EQ(fresh.FileSize(), 0u);
  }
}

TEST(InnerFileInformation, ValidateMD5HashNeedsSixteenMatchingBytes) {
  EntryHeaderBytes header = SampleEntryHeader();
  InnerFile entry;
  ASSERT_TRUE(entry.ParseHeader(header.bytes, 128));
  EXPECT_EQ(entry.FileSize(), 4096u);

  unsigned char digest[17];
  std::memcpy(digest, header.bytes + 112, 16);
  // A seventeenth byte that belongs to no digest: with length 17 it must be ignored, while 15
  // matching bytes are too few.
  digest[16] = 0xEE;
  EXPECT_TRUE(entry.ValidateMD5Hash(digest, 16));
  EXPECT_TRUE(entry.ValidateMD5Hash(digest, 17));
  EXPECT_FALSE(entry.ValidateMD5Hash(digest, 15));
  EXPECT_FALSE(entry.ValidateMD5Hash(digest, 0));
  // Changes one bit in each position in turn, so a comparison that skipped any of the 16 bytes
  // would fail here.
  for (int i = 0; i < 16; ++i) {
    unsigned char changed[16];
    std::memcpy(changed, digest, 16);
    changed[i] ^= 1;
    EXPECT_FALSE(entry.ValidateMD5Hash(changed, 16)) << "byte " << i;
  }
}

}  // namespace
}  // namespace norv::upgradeFile
