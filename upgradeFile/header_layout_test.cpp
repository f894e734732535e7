// The package layout written out by hand, byte by byte, with the digests
// taken from OpenSSL: a check of the reader (and of the writer) that shares
// no code with either of them.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fwpkg/header_encoding.h"
#include "fwpkg/package_builder.h"
#include "upgradeFile/upgrade_file.h"
#include "utils/test_files.h"
#include "utils/test_temp_dir.h"

namespace norv::upgradeFile {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// Outer header, bytes 0-111; 92-111 are unread and left zero here.
const unsigned char kOuterFields[112] = {
    0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55,                          // 0-5 identity
    0x12, 0x34,                                                  // 6-7 shortValue
    'k', 'e', 's', 't', 'r', 'a', '-', 'r', 'o', 'o', 't', 'f',  // 8-39 textA
    's', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    'B', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',  // 40-55 textB
    'b', 'c', 'd', 'e',
    'v', '2', '.', '7', 0, 0, 0, 0,                              // 56-63 textC
    0x89, 0xAB, 0xCD, 0xEF,                                      // 64-67 valueA
    'd', 'd', 'd', 'd', 'D', 'D', 'D', 'D',                      // 68-75 textD
    'e', '5', 0, 0, 0, 0, 0, 0,                                  // 76-83 textE
    0x01, 0x02, 0x03, 0x04,                                      // 84-87 valueB
    0x00, 0x00, 0x01, 0x2D,                                      // 88-91 total data length
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 92-111 unread
};

// Entry header, bytes 0-111; 48-111 are unread and left zero here.
const unsigned char kEntryFields[112] = {
    0xF1, 0xE2, 0xD3, 0xC4,                                      // 0-3 identity
    0xFE, 0xDC, 0xBA, 0x98,                                      // 4-7 valueA
    0x13, 0x57, 0x9B, 0xDF,                                      // 8-11 valueB
    0x00, 0x00, 0x01, 0x2D,                                      // 12-15 data length
    'k', 'e', 'r', 'n', 'e', 'l', '-', 'i', 'm', 'a', 'g', 'e',  // 16-47 textA
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // 48-111 unread
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// 301 bytes, 0x01 * 256 + 0x2D. With the 112 header bytes the entry's MD5 covers 413 bytes, six
// blocks of 64 and 29 over, so its last block is a partial one.
constexpr size_t kDataLength = 0x12D;  // as written in both headers

const std::string kData = [] {
  std::string data(kDataLength, '\0');
  // The values wrap modulo 256: index 36 gives 255 and index 37 gives 6. Index 219 gives a zero
  // byte, so code that treated the data as a C string would cut it short.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  return data;
}();

std::string OpenSslMd5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
      length != 16) {
    // Still 16 bytes long, so that a header built from it keeps its 128 bytes.
    return std::string(16, '\0');
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// Taking the array by reference keeps its size in the type: sizeof fields is 112, where a pointer
// parameter would give the size of a pointer. Bytes from unreadFrom on are overwritten with the
// fill.
std::string Fields(const unsigned char (&fields)[112], size_t unreadFrom, char unreadFill) {
  std::string bytes(reinterpret_cast<const char*>(fields), sizeof fields);
  for (size_t i = unreadFrom; i < bytes.size(); ++i) bytes[i] = unreadFill;
  return bytes;
}

// The whole 128 bytes, digest included.
std::string OuterHeader(char unreadFill) {
  // The digest is taken after the fill, because it covers the unread bytes 92 to 111 as well; each
  // fill therefore has its own digest.
  std::string fields = Fields(kOuterFields, 92, unreadFill);
  return fields + OpenSslMd5(fields);
}

std::string EntryHeader(char unreadFill) {
  std::string fields = Fields(kEntryFields, 48, unreadFill);
  // Unlike the outer digest, this one runs on through the entry's data.
  return fields + OpenSslMd5(fields + kData);
}

// The result points into the string, so the string must outlive its use.
const unsigned char* Bytes(const std::string& bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

std::string Hex(const std::string& bytes) {
  std::string out;
  // Room for two digits, the space and the terminating zero. The loop variable is unsigned, so
  // 0xA5 prints as a5 and not sign-extended.
  char byte[4];
  for (unsigned char c : bytes) {
    std::snprintf(byte, sizeof byte, "%02x ", c);
    out += byte;
  }
  return out;
}

std::string Digest(const unsigned char* md5) {
  return std::string(reinterpret_cast<const char*>(md5), 16);
}

void ExpectOuterFields(const UpgradeFileInformation& info, const std::string& header) {
  EXPECT_TRUE(info.HeaderValid());
  EXPECT_EQ(info.HeaderSize(), 128u);
  EXPECT_EQ(info.ShortValue(), 0x1234);
  // The 13 characters are padded to the field's 32 bytes; the comparisons below follow the same
  // rule with widths of 16 and 8.
  EXPECT_EQ(info.TextA(), "kestra-rootfs" + std::string(19, '\0'));
  EXPECT_EQ(info.TextB(), "B0123456789abcde");
  EXPECT_EQ(info.TextC(), "v2.7" + std::string(4, '\0'));
  EXPECT_EQ(info.ValueA(), 0x89ABCDEFu);
  EXPECT_EQ(info.TextD(), "ddddDDDD");
  EXPECT_EQ(info.TextE(), "e5" + std::string(6, '\0'));
  EXPECT_EQ(info.ValueB(), 0x01020304u);
  EXPECT_EQ(info.FileSize(), kDataLength);
  // Compared as hex so that a failure prints readable bytes.
  EXPECT_EQ(Hex(Digest(info.MD5Hash())), Hex(header.substr(112)));
  EXPECT_EQ(info.ErrorMessage(), "");
}

void ExpectEntryFields(const InnerFileInformation& info, const std::string& header) {
  EXPECT_EQ(info.ValueA(), 0xFEDCBA98u);
  EXPECT_EQ(info.ValueB(), 0x13579BDFu);
  EXPECT_EQ(info.FileSize(), kDataLength);
  EXPECT_EQ(info.TextA(), "kernel-image" + std::string(20, '\0'));
  EXPECT_EQ(Hex(Digest(info.MD5Hash())), Hex(header.substr(112)));
  EXPECT_EQ(info.ErrorMessage(), "");
}

// Whatever the unread bytes hold, the fields read the same.
const char kUnreadFills[] = {'\0', '\xA5'};

TEST(HandWrittenLayout, OuterHeaderFieldsAtTheirOffsets) {
  for (char fill : kUnreadFills) {
    SCOPED_TRACE("unread bytes " + Hex(std::string(1, fill)));
    const std::string header = OuterHeader(fill);
    UpgradeFileInformation info;
    ASSERT_TRUE(info.ParseHeader(Bytes(header), 128)) << info.ErrorMessage();
    ExpectOuterFields(info, header);
  }
}

TEST(HandWrittenLayout, EntryHeaderFieldsAtTheirOffsets) {
  for (char fill : kUnreadFills) {
    SCOPED_TRACE("unread bytes " + Hex(std::string(1, fill)));
    const std::string header = EntryHeader(fill);
    InnerFileInformation info;
    ASSERT_TRUE(info.ParseHeader(Bytes(header), 128)) << info.ErrorMessage();
    ExpectEntryFields(info, header);
    // Computed afresh from the header and the data, since ParseHeader accepts an entry without
    // testing its digest.
    std::string digest = OpenSslMd5(header.substr(0, 112) + kData);
    EXPECT_TRUE(info.ValidateMD5Hash(reinterpret_cast<unsigned char*>(&digest[0]), 16));
  }
}

TEST(HandWrittenLayout, OneEntryPackageParsesAndExtracts) {
  TempDir scratch;
  for (char fill : kUnreadFills) {
    SCOPED_TRACE("unread bytes " + Hex(std::string(1, fill)));
    const std::string outer = OuterHeader(fill), entry = EntryHeader(fill);
    const std::string path = scratch / "ud-hand-written";
    // The file is 128 + 128 + 301 = 557 bytes, yet the outer header's length field says 301: it
    // counts the entry's data without the two headers.
    WriteFile(path, outer + entry + kData);
    UpgradeFile file(path);
    ::testing::internal::CaptureStdout();
    bool parsed = file.ParseFile();
    // Extraction is tried only after a successful parse. Both results are kept and tested once the
    // capture has ended, because a failing ASSERT returns from the test and would leave stdout
    // captured.
    bool extracted = parsed && file.ExtractFile(0, scratch / "extracted");
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(parsed) << file.ErrorMessage();
    EXPECT_TRUE(file.Valid());
    ExpectOuterFields(file.Header(), outer);
    // Offsets point at an entry's data, not its header: 128 bytes of outer header plus 128 of
    // entry header.
    EXPECT_EQ(file.Offsets(), std::vector<uint32_t>{256});
    ASSERT_EQ(file.InnerFiles().size(), 1u);
    ExpectEntryFields(file.InnerFiles()[0].Information(), entry);
    EXPECT_EQ(file.ErrorMessage(), "");
    ASSERT_TRUE(extracted) << file.ErrorMessage();
    EXPECT_EQ(ReadFile(scratch / "extracted"), kData);
  }
}

fwpkg::PackageHeaderFields OuterFieldValues() {
  fwpkg::PackageHeaderFields fields;
  fields.shortValue = 0x1234;
  fields.textA = "kestra-rootfs";
  fields.textB = "B0123456789abcde";
  fields.textC = "v2.7";
  fields.valueA = 0x89ABCDEF;
  fields.textD = "ddddDDDD";
  fields.textE = "e5";
  fields.valueB = 0x01020304;
  return fields;
}

// Given in the order valueA, valueB, textA.
const fwpkg::EntryHeaderFields kEntryFieldValues = {0xFEDCBA98, 0x13579BDF, "kernel-image"};

TEST(HandWrittenLayout, WriterProducesTheSameBytes) {
  std::string error;
  unsigned char encoded[128];
  ASSERT_TRUE(fwpkg::EncodeOuterHeader(OuterFieldValues(), kDataLength, encoded, &error)) << error;
  // Filled with zeros, so the comparison also requires the writer to leave zeros in the bytes the
  // reader ignores.
  const std::string outer = OuterHeader('\0');
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(encoded), 128)), Hex(outer));

  ASSERT_TRUE(fwpkg::EncodeEntryHeader(kEntryFieldValues, kDataLength, encoded, &error)) << error;
  const std::string entry = EntryHeader('\0');
  // The entry's digest spans its data: the encoder leaves it to its caller.
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(encoded), 112)), Hex(entry.substr(0, 112)));
  // The buffer still holds the outer header's digest from the first encoding, so zeros here show
  // that the entry encoder clears these bytes.
  EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(encoded) + 112, 16)),
            Hex(std::string(16, '\0')));

  fwpkg::PackageBuilder builder;
  builder.SetHeader(OuterFieldValues()).AddEntry(kData, kEntryFieldValues);
  // The builder is given no lengths or digests, so this checks that it derives both from the data
  // and lays the parts out in file order.
  EXPECT_EQ(Hex(builder.Bytes()), Hex(outer + entry + kData));
}

}  // namespace
}  // namespace norv::upgradeFile
