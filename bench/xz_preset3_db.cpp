// Rewrites every content of a filesystem database as another producer may
// store it: one xz stream per file at preset 3 (a 4 MiB dictionary whatever
// the file's size, CRC64), instead of fwpkg fsdb's dictionaries sized to
// each file. Only the `file` blobs change; paths, digests and sizes stay.
// Usage: xz_preset3_db DATABASE
#include <lzma.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "validator/database_schema.h"
#include "validator/decompress.h"

namespace {

namespace fsdb = norv::upgrader::fsdb;
using norv::upgrader::internal::kDecoderMemoryLimit;

constexpr uint32_t kPreset = 3;

// Unpacks a whole blob, which may hold several xz streams one after another. Success means
// LZMA_STREAM_END was reached, so truncated or damaged input returns false, with whatever was
// decoded so far left in `out`.
bool Decode(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, kDecoderMemoryLimit, LZMA_CONCATENATED) != LZMA_OK) return false;
  stream.next_in = data;
  stream.avail_in = size;
  out->clear();
  uint8_t buffer[1 << 16];
  lzma_ret result;
  do {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    // LZMA_FINISH from the first call on, because all input is already present; with
    // LZMA_CONCATENATED the decoder needs it to know that no further stream follows.
    result = lzma_code(&stream, LZMA_FINISH);
    // Appends just the bytes produced: with 60000 of the 65536 still free, 5536 are taken. The
    // last round counts as well, since the end may come together with data.
    out->insert(out->end(), buffer, buffer + (sizeof buffer - stream.avail_out));
  } while (result == LZMA_OK);
  lzma_end(&stream);
  return result == LZMA_STREAM_END;
}

// The buffer is first sized to the worst case for this content, so that one call can encode it
// all, then cut to the length actually written.
bool Encode(const std::vector<uint8_t>& content, std::vector<uint8_t>* out) {
  out->resize(lzma_stream_buffer_bound(content.size()));
  size_t position = 0;
  if (lzma_easy_buffer_encode(kPreset, LZMA_CHECK_CRC64, nullptr, content.data(), content.size(),
                              out->data(), &position, out->size()) != LZMA_OK) {
    return false;
  }
  out->resize(position);
  return true;
}

bool Execute(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "xz_preset3_db: %s: %s\n", sql, message ? message : "");
  sqlite3_free(message);
  return false;
}

// Collects the whole list before the caller updates anything, so this query is finished by the
// time rows change.
std::vector<sqlite3_int64> Rowids(sqlite3* db) {
  std::vector<sqlite3_int64> rowids;
  sqlite3_stmt* rows = nullptr;
  const std::string sql = fsdb::Select(fsdb::FileRowids::kList);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &rows, nullptr) == SQLITE_OK) {
    while (sqlite3_step(rows) == SQLITE_ROW) {
      rowids.push_back(sqlite3_column_int64(rows, fsdb::FileRowids::kRowid));
    }
  }
  sqlite3_finalize(rows);
  return rowids;
}

// Row by row, so that no statement reads the table while it is changed.
bool Recompress(sqlite3* db) {
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;
  const std::string selectSql = fsdb::Select(fsdb::FileBlob::kList, "rowid = ?");
  const std::string updateSql = std::string("UPDATE ") + fsdb::FileBlob::kList.table + " SET " +
                                fsdb::FileBlob::kList.columns + " = ? WHERE rowid = ?;";
  // If the first statement fails to prepare, the second stays null, and finalizing a null
  // statement is harmless.
  bool ok = sqlite3_prepare_v2(db, selectSql.c_str(), -1, &select, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db, updateSql.c_str(), -1, &update, nullptr) == SQLITE_OK;
  std::vector<uint8_t> content, encoded;
  std::vector<sqlite3_int64> rowids = Rowids(db);
  for (size_t i = 0; ok && i < rowids.size(); ++i) {
    sqlite3_bind_int64(select, 1, rowids[i]);
    ok = sqlite3_step(select) == SQLITE_ROW;
    if (ok) {
      const auto* blob =
          static_cast<const uint8_t*>(sqlite3_column_blob(select, fsdb::FileBlob::kBlob));
      // SQLite owns the blob's memory until the statement is stepped, reset or finalized, so
      // decoding comes before the reset below.
      ok = Decode(blob, static_cast<size_t>(sqlite3_column_bytes(select, fsdb::FileBlob::kBlob)),
                  &content) &&
           Encode(content, &encoded);
    }
    // Ends the read of this row before it is updated, and allows the next rowid to be bound;
    // SQLite refuses to bind to a statement that is still active.
    sqlite3_reset(select);
    if (!ok) {
      std::fprintf(stderr, "xz_preset3_db: row %lld does not decode\n",
                   static_cast<long long>(rowids[i]));
      break;
    }
    // SQLITE_STATIC makes no copy: `encoded` must stay unchanged until the step below is done. The
    // next round encodes into it again, but binds it anew before stepping.
    sqlite3_bind_blob(update, 1, encoded.data(), static_cast<int>(encoded.size()), SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, rowids[i]);
    ok = sqlite3_step(update) == SQLITE_DONE;
    sqlite3_reset(update);
  }
  sqlite3_finalize(select);
  sqlite3_finalize(update);
  if (ok) std::printf("%zu contents rewritten at xz preset %u\n", rowids.size(), kPreset);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xz_preset3_db DATABASE\n");
    return 2;
  }
  sqlite3* db = nullptr;
  // All rows change in one transaction. If Recompress fails, COMMIT is skipped and closing the
  // database rolls everything back. VACUUM cannot run inside a transaction, so it follows COMMIT;
  // if it alone fails, the exit status is 1 although the new contents are stored.
  bool ok = sqlite3_open(argv[1], &db) == SQLITE_OK && Execute(db, "BEGIN;") && Recompress(db) &&
            Execute(db, "COMMIT;") && Execute(db, "VACUUM;");
  if (!ok && db) std::fprintf(stderr, "xz_preset3_db: %s\n", sqlite3_errmsg(db));
  sqlite3_close(db);
  return ok ? 0 : 1;
}
