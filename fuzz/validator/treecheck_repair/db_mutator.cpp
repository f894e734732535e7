// Mutations of a filesystem database that keep it a database most of the
// time: one column of one row, a row added or removed, a table's shape
// changed, or an entry added to the board the database is tried on
// (board.h), through SQLite itself. One mutation in four is libFuzzer's own on
// the raw bytes, which also tries what SQLite makes of a damaged file.
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize)
    __attribute__((weak));

namespace {

const char* const kTables[] = {"dirs", "files", "links"};

class Mutation {
 public:
  Mutation(sqlite3* db, unsigned seed) : db_(db), random_(seed) {}

  void Apply() {
    const char* table = kTables[Below(3)];
    switch (Below(11)) {
      case 0: SetColumn(table, "path", PathValue()); break;
      case 1: SetColumn(table, table == kTables[2] ? "target" : "perm", ValueOf(table)); break;
      case 2: SetColumn("files", "sha1sum", DigestValue()); break;
      case 3: SetColumn("files", "size", Integer()); break;
      case 4: SetColumn("files", "file", BlobValue()); break;
      case 5: Exec(std::string("INSERT INTO ") + table + " SELECT * FROM " + table +
                   " ORDER BY random() LIMIT 1;");
              SetColumn(table, "path", PathValue());
              break;
      case 6: Exec(std::string("DELETE FROM ") + table + " WHERE rowid = " + RowOf(table) + ";"); break;
      case 7: Loosen(table); break;
      case 8: Exec(std::string("DROP INDEX IF EXISTS ") + table + "_path;"); break;
      case 9: AddBoardEntry(); break;
      default: Exec(std::string("UPDATE ") + table + " SET path = (SELECT path FROM " +
                    kTables[Below(3)] + " ORDER BY random() LIMIT 1) WHERE rowid = " +
                    RowOf(table) + ";");
    }
  }

 private:
  // An SQL expression for a new value.
  std::string PathValue() {
    switch (Below(9)) {
      case 0: return "NULL";
      case 1: return "5";
      case 2: return "'advrel/' || path";
      case 3: return "path || '/..'";
      case 4: return "path || '/'";
      case 5: return "'/' || path";
      case 6: return "substr(path, 1, instr(substr(path, 2), '/')) || '/.treecheck-' || "
                     "substr(path, instr(substr(path, 2), '/') + 2)";
      case 7: return "(SELECT path FROM links ORDER BY random() LIMIT 1) || '/x'";
      default: return "path || '-' || " + std::to_string(Below(100));
    }
  }
  std::string ValueOf(const char* table) {
    if (std::strcmp(table, "links") != 0) return Integer();
    const char* targets[] = {"NULL", "''", "'..'", "'/fuzz'", "substr(target, 2)",
                             "(SELECT path FROM files ORDER BY random() LIMIT 1)",
                             "printf('%.*c', 70, 'x')"};
    return targets[Below(7)];
  }
  std::string DigestValue() {
    const char* digests[] = {"NULL", "''", "upper(sha1sum)", "substr(sha1sum, 2) || 'a'",
                             "(SELECT sha1sum FROM files ORDER BY random() LIMIT 1)"};
    return digests[Below(5)];
  }
  std::string BlobValue() {
    const char* blobs[] = {"NULL", "X''", "substr(file, 1, length(file) / 2)", "file || file",
                           "(SELECT file FROM files ORDER BY random() LIMIT 1)",
                           "CAST(file AS TEXT)", "zeroblob(64)"};
    return blobs[Below(7)];
  }
  std::string Integer() {
    const char* integers[] = {"0", "511", "2541", "-1", "2147483647", "4294967296", "'493'", "NULL"};
    return Below(3) == 0 ? std::to_string(Below(1024)) : integers[Below(8)];
  }

  // An entry of the board at a path a row names: a link where a directory
  // is listed (into the other filesystem, to another listed directory, to
  // nowhere), a sparse file of 4 GiB or more where a file is, a link whose
  // target is a listed one's and more.
  void AddBoardEntry() {
    Exec("CREATE TABLE IF NOT EXISTS board (kind, path, value);");
    const char* entries[] = {
        "SELECT 'link', path, '/volatile' FROM dirs",
        "SELECT 'link', path, '/volatile/' || replace(substr(path, 2), '/', '-') FROM dirs",
        "SELECT 'link', path, (SELECT path FROM dirs ORDER BY random() LIMIT 1) FROM dirs",
        "SELECT 'link', path, 'no/such/directory' FROM dirs",
        "SELECT 'dir', '/volatile/' || replace(substr(path, 2), '/', '-'), 493 FROM dirs",
        "SELECT 'sparse', path, 4294967296 FROM files",
        "SELECT 'sparse', path, 8796093022208 FROM files",
        "SELECT 'link', path, target || '/../../etc' FROM links",
        "SELECT 'file', path, 'in the way' FROM dirs",
    };
    Exec(std::string("INSERT INTO board ") + entries[Below(9)] + " ORDER BY random() LIMIT 1;");
  }

  // A row's rowid as SQL: a random one of the table.
  std::string RowOf(const char* table) {
    return std::string("(SELECT rowid FROM ") + table + " ORDER BY random() LIMIT 1)";
  }

  void SetColumn(const char* table, const char* column, const std::string& value) {
    std::string update = std::string("UPDATE ") + table + " SET " + column + " = " + value +
                         " WHERE rowid = " + RowOf(table) + ";";
    // NOT NULL and other constraints of the writer's schema refuse some
    // values: the table loses them and the change is made again.
    if (!Exec(update)) {
      Loosen(table);
      Exec(update);
    }
  }

  // The table rebuilt without declared types or constraints (or, one time in
  // two, with only text and integer types).
  void Loosen(const char* table) {
    std::string t = table;
    bool typed = Below(2) == 0;
    std::string columns = t == "dirs"    ? (typed ? "path TEXT, perm INTEGER" : "path, perm")
                          : t == "links" ? (typed ? "path TEXT, target TEXT" : "path, target")
                                         : (typed ? "path TEXT, perm INTEGER, sha1sum TEXT, "
                                                    "size INTEGER, file BLOB"
                                                  : "path, perm, sha1sum, size, file");
    Exec("CREATE TABLE loose (" + columns + "); INSERT INTO loose SELECT * FROM " + t +
         "; DROP TABLE " + t + "; ALTER TABLE loose RENAME TO " + t + ";");
  }

  bool Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  unsigned Below(unsigned bound) { return static_cast<unsigned>(random_() % bound); }

  sqlite3* db_;
  std::minstd_rand random_;
};

// The database of `data` mutated; empty when the bytes are no database.
std::string MutatedDatabase(const uint8_t* data, size_t size, unsigned seed) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "";
  }
  unsigned char* copy = static_cast<unsigned char*>(sqlite3_malloc64(size ? size : 1));
  if (copy != nullptr && size != 0) std::memcpy(copy, data, size);
  std::string result;
  if (copy != nullptr &&
      sqlite3_deserialize(db, "main", copy, size, size,
                          SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) ==
          SQLITE_OK &&
      sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema;", nullptr, nullptr, nullptr) ==
          SQLITE_OK) {
    Mutation(db, seed).Apply();
    sqlite3_int64 length = 0;
    if (unsigned char* bytes = sqlite3_serialize(db, "main", &length, 0)) {
      result.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
      sqlite3_free(bytes);
    }
  }
  sqlite3_close(db);
  return result;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  if (seed % 4 != 0) {
    std::string mutated = MutatedDatabase(data, size, seed);
    if (!mutated.empty() && mutated.size() <= maxSize) {
      std::memcpy(data, mutated.data(), mutated.size());
      return mutated.size();
    }
  }
  return LLVMFuzzerMutate ? LLVMFuzzerMutate(data, size, maxSize) : size;
}
