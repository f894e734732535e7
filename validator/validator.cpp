// Construction, accessors and the summary of a Validator.
#include "validator/validator.h"

#include <syslog.h>

#include "validator/log.h"

namespace norv::upgrader {

Validator::Validator(sqlite3* database, bool debug)
    : debug(debug),
      directoryLinksFound(false),
      itemsChecked(0),
      updatesRequired(0),
      spaceRequired(0),
      pathsNotAbsolute(0),
      journalsKept(0),
      database(database) {}

// The connection is borrowed: whoever opened it closes it.
Validator::~Validator() = default;

void Validator::Debug(bool value) {
  debug = value;
}

bool Validator::Debug() const {
  return debug;
}

uint32_t Validator::SpaceRequired() const {
  return spaceRequired;
}

void Validator::Report() {
  log::Log(LOG_DEBUG, "Checked %u files, %u required updates. Extra space required was %d\n",
           itemsChecked, updatesRequired, static_cast<int>(spaceRequired));
  // What the repair pass left listed, one line per list that is not empty.
  auto remaining = [](const std::vector<std::string>& list, const char* format) {
    if (!list.empty()) log::Log(LOG_ERR, format, static_cast<unsigned>(list.size()));
  };
  remaining(missingDirectories, "%u directories were not updated\n");
  remaining(directoryPermissions, "%u directory permissions were not updated\n");
  remaining(filesToReplace, "%u files were not updated\n");
  remaining(filePermissions, "%u file permissions were not updated\n");
  remaining(linksToCreate, "%u links were not updated\n");
  if (journalsKept != 0) log::Log(LOG_ERR, "%u staging journals were not removed\n", journalsKept);
}

}  // namespace norv::upgrader
