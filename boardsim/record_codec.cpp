/*
 * Turns lists of byte strings into one-line records and back. Writing escapes each field before
 * joining, so a raw TAB or line end in a record can only be a separator. Reading depends on this:
 * it cuts at line ends first, then at TABs, and unescapes the pieces last.
 */
#include "boardsim/record_codec.h"

namespace boardsim {

namespace {

// Returns -1 for a character that is no hex digit. Upper case is accepted too, although
// EscapeField writes lower case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeField(const std::string& raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    // Where char is signed, bytes from 0x80 up are negative; the unsigned copy keeps the range
    // test and the shifts right, so 0xc3 becomes "\xc3".
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte > 0x7e) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

bool UnescapeField(const std::string& text, std::string& raw) {
  raw.clear();
  raw.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      raw += c;
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '\\': raw += '\\'; break;
      case 'n': raw += '\n'; break;
      case 't': raw += '\t'; break;
      case 'x': {
        // Both digits must be there: for "\x4" i is 1 and the size 3, so 1 + 2 >= 3 refuses it.
        if (i + 2 >= text.size()) return false;
        int high = HexValue(text[i + 1]);
        int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return false;
        raw += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::string JoinRecord(const std::vector<std::string>& rawFields) {
  std::string line;
  for (size_t i = 0; i < rawFields.size(); ++i) {
    if (i > 0) line += '\t';
    line += EscapeField(rawFields[i]);
  }
  line += '\n';
  return line;
}

bool SplitRecord(const std::string& line, std::vector<std::string>& rawFields) {
  rawFields.clear();
  size_t start = 0;
  // The field is stored before the end test, so n TABs give n + 1 fields and "a\t" gives {"a",
  // ""}.
  while (true) {
    size_t tab = line.find('\t', start);
    std::string piece = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    std::string raw;
    if (!UnescapeField(piece, raw)) return false;
    rawFields.push_back(std::move(raw));
    if (tab == std::string::npos) return true;
    start = tab + 1;
  }
}

bool SplitRecords(const std::string& text,
                  std::vector<std::vector<std::string>>& records,
                  std::string& error) {
  records.clear();
  size_t start = 0;
  size_t lineNumber = 0;
  // A line end at the very end starts no further record, but a blank line in between counts as
  // one.
  while (start < text.size()) {
    ++lineNumber;
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    if (!SplitRecord(text.substr(start, end - start), fields)) {
      error = "malformed escape on line " + std::to_string(lineNumber);
      return false;
    }
    records.push_back(std::move(fields));
    start = end + 1;
  }
  return true;
}

}  // namespace boardsim
