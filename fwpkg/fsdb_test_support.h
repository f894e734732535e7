// For the tests of fwpkg fsdb and fwpkg build: trees on disk, the
// database read back through SQLite, and contents decoded as the board's
// treecheck decodes them.
#ifndef NORV_FWPKG_FSDB_TEST_SUPPORT_H
#define NORV_FWPKG_FSDB_TEST_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fwpkg/fwpkg_test_support.h"
#include "validator/test_support.h"

namespace norv::fwpkg::testing {

using validatortest::FileRow;

struct IndexInfo {
  std::string table;
  std::string column;
};

struct Database : validatortest::DatabaseRows {
  std::vector<IndexInfo> indexes;
  std::vector<std::string> columnTypes;  // "table.column TYPE", in table order
};

// Reads the rows in their stored order, the indexes and the column types;
// fails the current test on an error.
Database ReadDatabase(const std::string& path);

// Decodes as treecheck does: a stream decoder with a memory limit (16 MiB
// on the board) and LZMA_CONCATENATED. `code` gets liblzma's final result;
// true when it is LZMA_STREAM_END.
bool DecodeXz(const std::string& blob, uint64_t memoryLimit, std::string* out, int* code);
constexpr uint64_t kBoardMemoryLimit = 16777216;

struct XzLayout {
  size_t streams = 0;
  size_t blocks = 0;
  int check = -1;  // lzma_check of the last stream
};
// The streams and blocks of an xz blob; false when it does not parse.
bool ReadXzLayout(const std::string& blob, XzLayout* layout);

using validatortest::Sha1Hex;
// Deterministic bytes that compress a little.
std::string PseudoRandom(size_t size, uint32_t seed);

void MakeDirectory(const std::string& path, mode_t mode = 0755);
void WriteFileMode(const std::string& path, const std::string& content, mode_t mode);
void MakeLink(const std::string& target, const std::string& path);
void MakeFifo(const std::string& path);
// A socket bound at `path`; the descriptor is closed again, the socket
// file stays.
void MakeSocket(const std::string& path);

// Runs fwpkg without the capabilities that let root read any file, so that
// a file of mode 000 cannot be read (as for any other user). A failure
// when those capabilities could not be given up, and fwpkg did not run.
::testing::AssertionResult RunFwpkgWithoutFileAccess(const std::vector<std::string>& args,
                                                     RunResult* result);

// Runs fwpkg with standard error on a pseudo-terminal; `terminal` gets
// everything written to it.
RunResult RunFwpkgOnTerminal(const std::vector<std::string>& args, std::string* terminal);

// Names in `directory` that start with "." (temporaries and scratch
// directories of fwpkg), sorted.
std::vector<std::string> HiddenNames(const std::string& directory);

}  // namespace norv::fwpkg::testing

#endif
