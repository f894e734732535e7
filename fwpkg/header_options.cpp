/*
 * Lets a command accept the outer header's fields as long options. The command appends the options
 * to its own table, offers each getopt_long result to TakeHeaderOption, and calls
 * CheckHeaderOptions after the last one. Numbers are checked against their range as they are read,
 * but text lengths only in that final check.
 */
#include "fwpkg/header_options.h"

#include <cstdint>

#include "fwpkg/cli_support.h"

namespace norv::fwpkg {

namespace {

// Starting at 500 keeps these values clear of short options, which getopt_long returns as
// character codes of at most 255.
enum HeaderOption {
  kShortValue = 500,
  kValueA,
  kValueB,
  kTextA,
  kTextB,
  kTextC,
  kTextD,
  kTextE,
};

// *value may be used only after true. For a short value of 70000 the message is "invalid short
// value '70000' (0 to 65535)".
bool SetNumber(const char* name, const char* text, uint64_t max, uint64_t* value,
               std::string* error) {
  if (ParseNumber(text, max, value)) return true;
  *error = std::string("invalid ") + name + " '" + text + "' (0 to " + std::to_string(max) + ")";
  return false;
}

}  // namespace

const char kHeaderOptionsHelp[] =
    "      --short-value N     outer header number at bytes 6-7 (default 0)\n"
    "      --value-a N         outer header number at bytes 64-67 (default 0)\n"
    "      --value-b N         outer header number at bytes 84-87 (default 0)\n"
    "      --text-a TEXT       outer header text, at most 32 bytes (default empty)\n"
    "      --text-b TEXT       at most 16 bytes (default empty)\n"
    "      --text-c TEXT       at most 8 bytes (default empty)\n"
    "      --text-d TEXT       at most 8 bytes (default empty)\n"
    "      --text-e TEXT       at most 8 bytes (default empty)\n";

// Adds no terminating entry. The caller must append the all-zero one that getopt_long needs, after
// these.
void AddHeaderLongOptions(std::vector<struct option>* options) {
  options->push_back({"short-value", required_argument, nullptr, kShortValue});
  options->push_back({"value-a", required_argument, nullptr, kValueA});
  options->push_back({"value-b", required_argument, nullptr, kValueB});
  options->push_back({"text-a", required_argument, nullptr, kTextA});
  options->push_back({"text-b", required_argument, nullptr, kTextB});
  options->push_back({"text-c", required_argument, nullptr, kTextC});
  options->push_back({"text-d", required_argument, nullptr, kTextD});
  options->push_back({"text-e", required_argument, nullptr, kTextE});
}

OptionResult TakeHeaderOption(int c, const char* argument, PackageHeaderFields* header,
                              std::string* error) {
  uint64_t number = 0;
  switch (c) {
    case kShortValue:
      // A break leads to kInvalid at the end with *error already set. Past this check the number
      // fits the field, so the cast below loses nothing.
      if (!SetNumber("short value", argument, UINT16_MAX, &number, error)) break;
      header->shortValue = static_cast<uint16_t>(number);
      return OptionResult::kTaken;
    case kValueA:
      if (!SetNumber("value A", argument, UINT32_MAX, &number, error)) break;
      header->valueA = static_cast<uint32_t>(number);
      return OptionResult::kTaken;
    case kValueB:
      if (!SetNumber("value B", argument, UINT32_MAX, &number, error)) break;
      header->valueB = static_cast<uint32_t>(number);
      return OptionResult::kTaken;
    // Any length is accepted here; CheckHeaderOptions refuses a text that is too long.
    case kTextA: header->textA = argument; return OptionResult::kTaken;
    case kTextB: header->textB = argument; return OptionResult::kTaken;
    case kTextC: header->textC = argument; return OptionResult::kTaken;
    case kTextD: header->textD = argument; return OptionResult::kTaken;
    case kTextE: header->textE = argument; return OptionResult::kTaken;
    default: return OptionResult::kNotMine;
  }
  return OptionResult::kInvalid;
}

bool CheckHeaderOptions(const PackageHeaderFields& header, std::string* error) {
  unsigned char encoded[kHeaderSize];
  // A trial run into a buffer that is thrown away, so the limits are the encoder's own and cannot
  // drift from it. The data length of 0 has no bearing on the result, which depends on the texts
  // alone.
  return EncodeOuterHeader(header, 0, encoded, error);
}

}  // namespace norv::fwpkg
