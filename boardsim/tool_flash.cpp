// flash_erase, flash_eraseall and nandwrite on the board's NAND images.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "boardsim/fs_util.h"
#include "boardsim/nand_image.h"
#include "boardsim/tool_flash.h"

namespace boardsim {

namespace {

// The return value is the tool's exit status, so a caller can print the message and leave in one
// statement.
int Fail(const char* tool, const std::string& message) {
  fprintf(stderr, "%s: error!: %s\n", tool, message.c_str());
  return 1;
}

bool ParseNumber(const std::string& text, uint64_t& value) {
  // strtoull accepts a minus sign and wraps the value round, so "-1" would otherwise become a huge
  // offset.
  if (text.empty() || text[0] == '-') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x800" is 2048, "010" is 8 and "10" is ten. Trailing
  // characters, as in "12k", are refused by the test of end.
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

// Opens a NAND image for reading and writing; `size` is its length.
bool OpenDevice(const std::string& path, int& fd, uint64_t& size, std::string& error) {
  fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText(path);
    return false;
  }
  struct stat st;
  // The images are regular files, so anything else is refused. The descriptor is closed here on
  // failure; the caller owns it only when the function returns true.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not an MTD device";
    close(fd);
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Erases blocks erase blocks from the byte offset start; a count of 0 means from start to the end
// of the device.
int EraseDevice(const char* tool, const std::string& path, uint64_t start, uint64_t blocks) {
  int fd = -1;
  uint64_t size = 0;
  std::string error;
  if (!OpenDevice(path, fd, size, error)) return Fail(tool, error);
  uint64_t length = 0;
  if (blocks == 0) {
    // The subtraction is unsigned, so a start past the end must give 0 here and not a huge wrapped
    // length.
    length = start <= size ? size - start : 0;
  } else if (blocks > size / kEraseBlockSize) {
    length = size + kEraseBlockSize;  // reported below as beyond the device
  } else {
    length = blocks * kEraseBlockSize;
  }
  bool ok = NandErase(fd, size, start, length, error);
  close(fd);
  return ok ? 0 : Fail(tool, error);
}

// Short options may be combined ("-pm"); a value follows its option.
bool IsQuietOrIgnored(char c) { return c == 'q' || c == 'j' || c == 'N' || c == 'u'; }

// The erase tools' options change nothing on an image: only the positional
// arguments are kept. False with a message on an unknown option.
bool EraseArguments(const Args& args, std::initializer_list<const char*> longOptions, Args& positional,
                    std::string& error) {
  for (const std::string& arg : args) {
    if (std::find(longOptions.begin(), longOptions.end(), arg) != longOptions.end()) continue;
    // A lone "-" is too short to be an option and counts as positional.
    if (arg.size() > 1 && arg[0] == '-') {
      // Each letter of a group must be known: "-qN" passes and "-qx" is refused. An unlisted long
      // option fails here too, on its second '-'.
      if (!std::all_of(arg.begin() + 1, arg.end(), IsQuietOrIgnored)) {
        error = "unknown option " + arg;
        return false;
      }
      continue;
    }
    positional.push_back(arg);
  }
  return true;
}

}  // namespace

int RunFlashErase(const Args& args) {
  Args positional;
  std::string error;
  if (!EraseArguments(args, {"--quiet", "--silent", "--noskipbad", "--jffs2"}, positional, error))
    return Fail("flash_erase", error);
  uint64_t start = 0, count = 0;
  // The test of the size comes first, so the indexing after it stays in range.
  if (positional.size() != 3 || !ParseNumber(positional[1], start) ||
      !ParseNumber(positional[2], count))
    return Fail("flash_erase", "usage: flash_erase [-q] MTD_DEVICE START_OFFSET BLOCK_COUNT");
  return EraseDevice("flash_erase", positional[0], start, count);
}

int RunFlashEraseAll(const Args& args) {
  Args positional;
  std::string error;
  if (!EraseArguments(args, {"--quiet", "--silent", "--jffs2"}, positional, error))
    return Fail("flash_eraseall", error);
  if (positional.size() != 1) return Fail("flash_eraseall", "usage: flash_eraseall [-q] MTD_DEVICE");
  // Start 0 with count 0 selects the whole device.
  return EraseDevice("flash_eraseall", positional[0], 0, 0);
}

namespace {

struct NandwriteOptions {
  bool pad = false;
  uint64_t start = 0;
  Args positional;
};

// Long options are matched as whole arguments and short ones letter by letter, so "-pm" sets pad
// and ignores 'm'. Options and positional arguments may be mixed in any order.
bool ParseNandwrite(const Args& args, NandwriteOptions& options, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--pad") { options.pad = true; continue; }
    if (arg == "--markbad" || arg == "--quiet") continue;
    // rfind with position 0 tests only the beginning; "--start=" has 8 characters, so substr(8) is
    // the number.
    if (arg.rfind("--start=", 0) == 0) {
      if (!ParseNumber(arg.substr(8), options.start)) { error = "bad start " + arg; return false; }
      continue;
    }
    // A lone "-" is kept as positional, where it names standard input.
    if (arg.size() < 2 || arg[0] != '-') {
      options.positional.push_back(arg);
      continue;
    }
    for (size_t k = 1; k < arg.size(); ++k) {
      char c = arg[k];
      if (c == 'p') { options.pad = true; continue; }
      if (c == 'm' || c == 'q') continue;
      if (c != 's') { error = std::string("unknown option -") + c; return false; }
      // The value is the rest of the group or else the next argument: "-ps2048" and "-p -s 2048"
      // both give 2048. Advancing i consumes that argument, so it is not taken for a device name.
      // With nothing left the value is empty, which ParseNumber refuses.
      std::string value = k + 1 < arg.size() ? arg.substr(k + 1) : (i + 1 < args.size() ? args[++i] : "");
      if (!ParseNumber(value, options.start)) { error = "bad start offset \"" + value + "\""; return false; }
      // The rest of this group was the value and must not be read as option letters.
      break;
    }
  }
  if (options.positional.empty() || options.positional.size() > 2) {
    error = "usage: nandwrite [-p] [-m] [-s START] MTD_DEVICE [INPUTFILE|-]";
    return false;
  }
  return true;
}

// Reads the input; a regular file larger than `limit` is refused unread.
bool ReadInput(const std::string& path, uint64_t limit, std::string& data, std::string& error) {
  // Standard input is duplicated so that the close calls below suit both cases and leave
  // descriptor 0 open.
  int fd = path == "-" ? dup(0) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = ErrnoText(path);
    return false;
  }
  struct stat st;
  // Only a regular file has a length to test beforehand; a pipe, for example, is read to its end
  // whatever the limit.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    error = DoesNotFitMessage(static_cast<uint64_t>(st.st_size), limit);
    return false;
  }
  bool ok = ReadFd(fd, data);
  if (!ok) error = ErrnoText(path);
  close(fd);
  return ok;
}

}  // namespace

int RunNandwrite(const Args& args) {
  NandwriteOptions options;
  std::string error;
  if (!ParseNandwrite(args, options, error)) return Fail("nandwrite", error);
  int fd = -1;
  uint64_t size = 0;
  // The device is opened before the input is read because its size is the limit for ReadInput.
  if (!OpenDevice(options.positional[0], fd, size, error)) return Fail("nandwrite", error);
  std::string data;
  std::string input = options.positional.size() > 1 ? options.positional[1] : "-";
  // The && keeps NandProgram from running on input that failed to load, and error then describes
  // the step that failed.
  bool ok = ReadInput(input, size, data, error) &&
            NandProgram(fd, size, options.start, data, options.pad, error);
  close(fd);
  return ok ? 0 : Fail("nandwrite", error);
}

}  // namespace boardsim
