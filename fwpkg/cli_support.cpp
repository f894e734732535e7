#include "fwpkg/cli_support.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "fwpkg/board_rules.h"
#include "fwpkg/command.h"
#include "fwpkg/package_inspector.h"
#include "utils/path_names.h"

namespace norv::fwpkg {

using upgrader::paths::BaseNameOf;

int Fail(const std::string& message) {
  std::fprintf(stderr, "fwpkg: %s\n", message.c_str());
  return kExitFailure;
}

void Warn(const char* command, const std::string& message) {
  std::fprintf(stderr, "fwpkg %s: warning: %s\n", command, message.c_str());
}

void WarnAboutPackageName(const char* command, const std::string& path) {
  for (const std::string& warning : board::NameWarnings(BaseNameOf(path), time(nullptr))) {
    Warn(command, warning);
  }
}

int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "fwpkg %s: %s\nTry 'fwpkg %s --help'.\n", command,
               message.c_str(), command);
  return kExitUsage;
}

bool ParseNumber(const char* text, uint64_t max, uint64_t* value) {
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  if (*text == '\0') return false;
  uint64_t result = 0;
  for (; *text != '\0'; ++text) {
    int digit;
    char c = *text;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    // Tests for overflow before multiplying, so result stays within max. With max 255, "255"
    // passes because 25 is not above (255 - 5) / 10 = 25, while "256" fails because 25 is above
    // (255 - 6) / 10 = 24.
    if (result > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
      return false;
    }
    result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  *value = result;
  return true;
}

int OptionError(const char* command, int argc, char** argv) {
  const char* option = optind - 1 < argc && optind > 0 ? argv[optind - 1] : "";
  return UsageError(command, std::string("unknown option or missing argument: '") +
                                 option + "'");
}

void ResetOptionParsing() {
  optind = 0;  // 0 makes glibc re-initialise its scanning state
  // With opterr 0 getopt_long prints nothing itself, which leaves OptionError's text as the only
  // message.
  opterr = 0;
}

std::optional<int> ReadVerboseOptions(const char* command, const char* usage, int argc,
                                      char** argv, bool* verbose) {
  static const struct option kOptions[] = {
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  ResetOptionParsing();
  for (int c; (c = getopt_long(argc, argv, "vh", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'v': *verbose = true; break;
      case 'h': std::fputs(usage, stdout); return kExitOk;
      default: return OptionError(command, argc, argv);
    }
  }
  return std::nullopt;
}

std::string Quoted(const std::string& text) {
  // Only trailing NULs are dropped; one inside the text is written as \0, so the bytes a, NUL, b,
  // NUL come out as "a\0b". Nothing but NULs gives "".
  size_t end = text.find_last_not_of('\0');
  size_t length = end == std::string::npos ? 0 : end + 1;
  std::string out = "\"";
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c > 0x7e) {
      // Backslash, x, two digits and the closing NUL fill the five bytes; the unsigned char keeps
      // the value within two digits.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool CheckPackageFile(const std::string& path, std::string* error, uint64_t* size) {
  uint64_t fileSize = 0;
  int fd = OpenPackageFile(path, &fileSize, error);
  if (fd < 0) return false;
  close(fd);
  if (size != nullptr) *size = fileSize;
  return true;
}

}  // namespace norv::fwpkg
