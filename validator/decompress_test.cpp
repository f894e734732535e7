#include "validator/decompress.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <gtest/gtest.h>

#include "utils/test_temp_dir.h"
#include "validator/test_support.h"

namespace norv::upgrader::internal {
namespace {

using validatortest::CaptureStdout;
using validatortest::LogCapture;
using validatortest::PseudoRandom;
using validatortest::ReadFile;
using validatortest::Sha1Hex;
using validatortest::StagingLeftovers;
using validatortest::Xz;
using validatortest::XzWithDictionary;

// Flips four bits of the middle byte and keeps the length, so the damage lies inside the stream
// and not in its header or footer. The data must not be empty, as there would be no byte to
// change.
std::string Corrupted(std::string data) {
  data[data.size() / 2] = static_cast<char>(data[data.size() / 2] ^ 0x55);
  return data;
}

struct DecodeCase {
  const char* name;
  std::string data;
  DecodeResult result;
  // Success is LZMA_STREAM_END and not LZMA_OK, because Decode keeps looping for as long as it
  // gets LZMA_OK.
  int code;
  std::string content;  // for a complete decode
};

// Decodes into a file, with `decoder` or else a decoder of its own, and
// returns what it holds.
DecodeResult DecodeIntoFile(const std::string& path, const std::string& data, int& code,
                            std::string& content, XzDecoder* decoder = nullptr) {
  // O_TRUNC matters because the cases reuse one path: bytes of a longer earlier output would
  // otherwise be read back as part of this one.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  uint64_t written = 0;
  Sha1Digest digest;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const auto length = static_cast<uint32_t>(data.size());
  DecodeResult result = decoder ? decoder->Decode(bytes, length, fd, code, written, digest)
                                : DecodeXz(bytes, length, fd, code, written, digest);
  close(fd);
  content = ReadFile(path);
  // Holds for failed decodes too: the count and the digest advance only after a buffer has been
  // written.
  EXPECT_EQ(written, content.size());
  EXPECT_EQ(digest.HexText(), Sha1Hex(content));  // exactly what was written
  return result;
}

std::vector<DecodeCase> LiblzmaCases() {
  const std::string big = PseudoRandom(3u << 20, 7);  // many 8192-byte pieces
  const std::string text = "hello, world\n";
  const std::string stream = Xz(text);
  // Input that merely ends too early gives LZMA_BUF_ERROR, since liblzma can make no more
  // progress, whereas damaged input gives LZMA_DATA_ERROR. The two dictionary cases lie on either
  // side of kDecoderMemoryLimit: 64 MiB exceeds its 16 MiB, while 12 MiB leaves room for the
  // decoder's other memory.
  return {
      {"one stream", stream, DecodeResult::kComplete, LZMA_STREAM_END, text},
      {"two concatenated streams", Xz("first\n") + Xz("second\n"), DecodeResult::kComplete,
       LZMA_STREAM_END, "first\nsecond\n"},
      {"empty content", Xz(""), DecodeResult::kComplete, LZMA_STREAM_END, ""},
      {"multi-megabyte content", Xz(big), DecodeResult::kComplete, LZMA_STREAM_END, big},
      {"not xz", "plain text, not compressed", DecodeResult::kNotDecoded, LZMA_FORMAT_ERROR, ""},
      {"empty data never finishes", "", DecodeResult::kNotDecoded, LZMA_BUF_ERROR, ""},
      {"cut short", stream.substr(0, stream.size() - 5), DecodeResult::kNotDecoded,
       LZMA_BUF_ERROR, ""},
      {"corrupt", Corrupted(Xz(big)), DecodeResult::kNotDecoded, LZMA_DATA_ERROR, ""},
      {"dictionary beyond 16 MiB", XzWithDictionary(text, 64u << 20), DecodeResult::kNotDecoded,
       LZMA_MEMLIMIT_ERROR, ""},
      // 12 MiB is an exact LZMA2 dictionary size; others round up.
      {"dictionary of 12 MiB fits", XzWithDictionary(text, 12u << 20), DecodeResult::kComplete,
       LZMA_STREAM_END, text},
  };
}

// Runs one case, with a fresh decoder when `decoder` is null. The content is compared only after a
// complete decode, as a failed one may already have written full buffers.
void ExpectDecoded(const DecodeCase& c, const std::string& path, XzDecoder* decoder) {
  SCOPED_TRACE(c.name);
  int code = -1;
  std::string content;
  EXPECT_EQ(DecodeIntoFile(path, c.data, code, content, decoder), c.result);
  EXPECT_EQ(code, c.code);
  if (c.result == DecodeResult::kComplete) {
    // EXPECT_TRUE instead of EXPECT_EQ keeps megabytes of binary data out of the failure message.
    EXPECT_TRUE(content == c.content) << "content of " << content.size() << " bytes differs";
  }
}

TEST(DecodeXz, ResultsOfLiblzma) {
  testutil::TempDir dir;
  for (const DecodeCase& c : LiblzmaCases()) ExpectDecoded(c, dir / "out", nullptr);
}

// Decoding without a file gives the results, sizes and digests of the
// decoding into one.
TEST(DecodeXz, WithoutAFileTheSameResultsAndDigests) {
  XzDecoder decoder;
  for (const DecodeCase& c : LiblzmaCases()) {
    SCOPED_TRACE(c.name);
    int code = -1;
    uint64_t decoded = 0;
    Sha1Digest digest;
    EXPECT_EQ(decoder.Decode(reinterpret_cast<const uint8_t*>(c.data.data()),
                             static_cast<uint32_t>(c.data.size()), code, decoded, digest),
              c.result);
    EXPECT_EQ(code, c.code);
    if (c.result != DecodeResult::kComplete) continue;
    EXPECT_EQ(decoded, c.content.size());
    EXPECT_EQ(digest.HexText(), Sha1Hex(c.content));
  }
}

// One decoder kept for many contents gives each the result a fresh one
// gives: whatever the content before it did (ended, failed, needed more
// memory than allowed, had another dictionary), and after a failed write.
TEST(DecodeXz, OneDecoderForManyContents) {
  testutil::TempDir dir;
  const std::vector<DecodeCase> cases = LiblzmaCases();
  XzDecoder decoder;
  for (const DecodeCase& c : cases) ExpectDecoded(c, dir / "out", &decoder);
  // Going backwards gives the cases other predecessors: "not xz" follows the multi-megabyte
  // content on the way forward and the empty data on the way back.
  for (auto c = cases.rbegin(); c != cases.rend(); ++c) ExpectDecoded(*c, dir / "out", &decoder);

  ASSERT_TRUE(dir.WriteFile("read-only", ""));
  // Writing to a read-only descriptor fails whatever the file's permissions are, so this also
  // works when the tests run as root.
  int fd = open((dir / "read-only").c_str(), O_RDONLY);  // every write to it fails
  ASSERT_GE(fd, 0);
  // 1 MiB is far more than the 64 KiB output buffer, so the first write fails in mid-stream and
  // leaves the decoder with unfinished state.
  const std::string big = PseudoRandom(1u << 20, 3);
  const std::string data = Xz(big);
  int code = -1;
  uint64_t written = 0;
  Sha1Digest digest;
  EXPECT_EQ(decoder.Decode(reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<uint32_t>(data.size()), fd, code, written, digest),
            DecodeResult::kWriteFailed);
  close(fd);
  // The next Decode must drop the input and output left over from the aborted one. `code` was not
  // checked above because Decode does not set it when a write fails.
  ExpectDecoded({"after a failed write", data, DecodeResult::kComplete, LZMA_STREAM_END, big},
                dir / "out", &decoder);
}

// Output that fills the buffer before the data turns out corrupt is written
// all the same.
TEST(DecodeXz, WritesWhatDecodedBeforeAnError) {
  testutil::TempDir dir;
  const std::string big = PseudoRandom(1u << 20, 9);
  std::string data = Xz(big);
  // What remains is valid as far as it goes, so the decoder produces output until the input runs
  // out.
  data.resize(data.size() / 2);
  int code = -1;
  std::string content;
  EXPECT_EQ(DecodeIntoFile(dir / "out", data, code, content), DecodeResult::kNotDecoded);
  EXPECT_EQ(code, LZMA_BUF_ERROR);
  EXPECT_GT(content.size(), 8192u);
  // Before the end of a stream Decode writes only when its 65536-byte buffer is full, and that is
  // a multiple of 8192. A partly filled last buffer never reaches the file, so the content is a
  // prefix of the original.
  EXPECT_EQ(content.size() % 8192, 0u);
  EXPECT_EQ(content, big.substr(0, content.size()));
}

TEST(DecodeXz, WriteFailure) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("f", ""));
  int fd = open((dir / "f").c_str(), O_RDONLY);  // every write to it fails
  ASSERT_GE(fd, 0);
  // These 12 bytes never fill the output buffer, so the failing write is the final one, made at
  // LZMA_STREAM_END.
  std::string data = Xz("some content");
  int code = -1;
  uint64_t written = 0;
  Sha1Digest digest;
  EXPECT_EQ(DecodeXz(reinterpret_cast<const uint8_t*>(data.data()),
                     static_cast<uint32_t>(data.size()), fd, code, written, digest),
            DecodeResult::kWriteFailed);
  close(fd);
}

// Calls DecompressToFile through the overload that makes its own decoder, with one batch and one
// `failure` for all calls of a test. `failure` is filled only for kNotWritten; after another
// result it still holds what an earlier call left.
class DecompressToFileTest : public testing::Test {
 protected:
  // The content is expected to be "new content" unless a digest is given.
  StageResult Decompress(const std::string& path, unsigned mode, const std::string& data,
                         const std::string& sha1sum = Sha1Hex("new content"),
                         bool verbose = false) {
    return DecompressToFile(path, mode, data.data(), static_cast<uint32_t>(data.size()), sha1sum,
                            verbose, batch, &failure);
  }

  // Members are built in this order and destroyed in reverse: `journal` exists before `batch` is
  // constructed from it, and the directory is removed last.
  testutil::TempDir dir;
  StagingJournal journal;
  StagingBatch batch{journal};
  WriteFailure failure;
  LogCapture log;
};

TEST_F(DecompressToFileTest, NewContentAppearsOnlyAtCommit) {
  ASSERT_TRUE(dir.WriteFile("f", "old content", 0600));
  const std::string path = dir / "f";
  // The mode differs from the old file's 0600, so the later check shows that it came from this
  // call.
  EXPECT_EQ(Decompress(path, 0640, Xz("new content")), StageResult::kStaged);
  EXPECT_EQ(ReadFile(path), "old content");
  // The one leftover is the temporary, which waits beside the target until Commit moves it.
  EXPECT_EQ(StagingLeftovers(dir.path()).size(), 1u);
  EXPECT_EQ(batch.Commit(), std::vector<bool>{true});
  EXPECT_EQ(ReadFile(path), "new content");
  EXPECT_EQ(validatortest::ModeOf(path), 0640u);
  EXPECT_TRUE(StagingLeftovers(dir.path()).empty());
  EXPECT_TRUE(log.Records().empty());
}

struct FailureCase {
  const char* name;
  std::string data;
  int code;  // liblzma's result
};

// Whatever goes wrong in the decoding, the old file is untouched and no
// temporary stays behind; liblzma's result is for the caller to report.
TEST_F(DecompressToFileTest, FailedDecodingLeavesTheOldFile) {
  const std::string big = PseudoRandom(1u << 20, 5);
  const std::string data = Xz(big);
  // The codes are lzma_ret values: 6 is LZMA_MEMLIMIT_ERROR, 7 LZMA_FORMAT_ERROR, 9
  // LZMA_DATA_ERROR and 10 LZMA_BUF_ERROR.
  const FailureCase cases[] = {
      {"not xz", "plain text, not compressed", 7},
      // Shorter than a stream header: the decoder waits for more and cannot
      // tell the format.
      {"shorter than a header", "garbage", 10},
      {"interrupted stream", data.substr(0, data.size() / 2), 10},
      {"corrupt", Corrupted(data), 9},
      {"empty", "", 10},
      {"too much decoder memory", XzWithDictionary("x", 64u << 20), 6},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    ASSERT_TRUE(dir.WriteFile("f", "old content", 0600));
    // The mode asked for is not the old file's, so a change of mode on the target would show below
    // as well as a change of content.
    EXPECT_EQ(Decompress(dir / "f", 0644, c.data), StageResult::kNotWritten);
    EXPECT_EQ(failure.step, WriteFailure::Step::kDecode);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_TRUE(log.Records().empty());
    EXPECT_EQ(ReadFile(dir / "f"), "old content");
    EXPECT_EQ(validatortest::ModeOf(dir / "f"), 0600u);
    EXPECT_TRUE(StagingLeftovers(dir.path()).empty());
    // An empty batch here also means that the next case starts without anything staged by this
    // one.
    EXPECT_TRUE(batch.Empty());
  }
}

// A file-size limit makes the writing fail part of the way through.
TEST_F(DecompressToFileTest, FailedWriteLeavesTheOldFile) {
  ASSERT_TRUE(dir.WriteFile("f", "old content", 0600));
  const std::string data = Xz(PseudoRandom(1u << 20, 4));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  // By default SIGXFSZ kills the process; once it is ignored, a write beyond the limit fails with
  // EFBIG instead.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  // The first 65536-byte buffer fits under the limit and the second would end at 131072, so the
  // failure comes when the temporary already holds data. Only the soft limit changes, which lets
  // the process raise it again without privileges.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  StageResult staged = Decompress(dir / "f", 0644, data);
  // Saved at once, because the calls that restore the limit and the signal handler may change
  // errno.
  int error = errno;
  // The limit covers every file the process writes, so it is lifted before the checks.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(staged, StageResult::kNotWritten);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(failure.step, WriteFailure::Step::kWrite);
  EXPECT_EQ(failure.error, EFBIG);
  EXPECT_TRUE(log.Records().empty());
  EXPECT_EQ(ReadFile(dir / "f"), "old content");
  EXPECT_TRUE(StagingLeftovers(dir.path()).empty());
}

// A content whose digest is not the expected one never joins the batch: the
// old file stays as it was and no temporary is left.
TEST_F(DecompressToFileTest, ContentThatFailsItsDigestIsDiscarded) {
  const std::string path = dir / "f";
  const std::string other = Sha1Hex("other content");
  const std::string actual = Sha1Hex("new content");
  struct Case {
    const char* name;
    std::string expected;
    bool verbose;
    std::string output;
  };
  const Case cases[] = {
      {"quiet", other, false, ""},
      {"verbose", other, true,
       "Hash mismatch for " + path + "\n  Expected: " + other + "\n  Local: " + actual + "\n"},
      {"no digest stored", "", false, ""},
      {"upper case", "9A4F3A1DAD1C3C6E80E8A5D7C6A4D1B8D7E0C3A1", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dir.WriteFile("f", "old content", 0600));
    // Starts as the wrong answer, so the check below cannot pass unless the call really assigned
    // its result.
    StageResult result = StageResult::kStaged;
    std::string output = CaptureStdout(
        [&] { result = Decompress(path, 0644, Xz("new content"), c.expected, c.verbose); });
    EXPECT_EQ(result, StageResult::kNotVerified);
    EXPECT_EQ(output, c.output);
    EXPECT_TRUE(batch.Empty());
    EXPECT_TRUE(StagingLeftovers(dir.path()).empty());
    // Committing the empty batch returns no entries and must not touch the target.
    EXPECT_EQ(batch.Commit(), std::vector<bool>{});
    EXPECT_EQ(ReadFile(path), "old content");
    EXPECT_EQ(validatortest::ModeOf(path), 0600u);
  }
}

struct OpenFailureCase {
  const char* name;
  std::string path;
  int error;
};

// The errno of the open that failed is for the caller to report.
TEST_F(DecompressToFileTest, TargetsThatCannotBeWritten) {
  ASSERT_TRUE(dir.MakeDirectory("sub"));
  // The errors are Linux errno values: 21 is EISDIR, 2 ENOENT and 20 ENOTDIR. In the last path
  // "sub/.." leads back to the test directory, where "f" is a regular file and cannot have
  // children.
  const OpenFailureCase cases[] = {
      {"a directory", dir / "sub", 21},
      {"a name with a trailing slash", dir / "new/", 21},
      {"a missing parent", dir / "none/f", 2},
      {"a file as parent", dir / "sub/../f/x", 20},
  };
  ASSERT_TRUE(dir.WriteFile("f", "x"));
  for (const OpenFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output = CaptureStdout(
        [&] { EXPECT_EQ(Decompress(c.path, 0644, Xz("x")), StageResult::kNotWritten); });
    EXPECT_EQ(output, "");
    // kOpen shows that the failure came from Begin, before anything was decoded.
    EXPECT_EQ(failure.step, WriteFailure::Step::kOpen);
    EXPECT_EQ(failure.error, c.error);
    EXPECT_TRUE(batch.Empty());
  }
  EXPECT_TRUE(StagingLeftovers(dir.path()).empty());
  // Checked separately because one of the targets is this directory itself.
  EXPECT_TRUE(StagingLeftovers(dir / "sub").empty());
}

}  // namespace
}  // namespace norv::upgrader::internal
