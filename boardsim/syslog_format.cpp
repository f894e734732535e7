/*
 * Splits one datagram into priority, facility, tag, pid and text by moving an offset past each
 * header part it recognises. The record is first filled as if no header had been found, so an
 * early return still leaves a complete one. After the priority, a missing timestamp or tag only
 * changes where the text starts.
 */
#include "boardsim/syslog_format.h"

#include <cctype>

namespace boardsim {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "Mmm dd hh:mm:ss " as strftime's "%h %e %T " writes it in the C locale.
bool IsTimestamp(const std::string& s, size_t at) {
  static const char kShape[] = "Aaa #9 99:99:99 ";
  if (s.size() < at + 16) return false;
  for (size_t i = 0; i < 16; ++i) {
    char c = s[at + i];
    switch (kShape[i]) {
      case 'A': if (!isupper(static_cast<unsigned char>(c))) return false; break;
      case 'a': if (!islower(static_cast<unsigned char>(c))) return false; break;
      // The day is padded with a space, so "Jan  5" and "Dec 20" both match.
      case '#': if (c != ' ' && !IsDigit(c)) return false; break;
      case '9': if (!IsDigit(c)) return false; break;
      default: if (c != kShape[i]) return false; break;
    }
  }
  return true;
}

// Reads "<PRI>" at the start; returns the offset after it or 0.
size_t ParsePriority(const std::string& s, int& pri) {
  if (s.size() < 3 || s[0] != '<') return 0;
  size_t i = 1;
  // At most four digits are read, so value cannot overflow; a fifth digit stands where '>' must be
  // and the header is refused.
  int value = 0;
  while (i < s.size() && IsDigit(s[i]) && i < 5) value = value * 10 + (s[i++] - '0');
  if (i == 1 || i >= s.size() || s[i] != '>') return 0;
  pri = value;
  return i + 1;
}

void SplitTag(const std::string& header, SyslogRecord& record) {
  record.tag = header;
  record.pid = 0;
  if (header.size() < 3 || header.back() != ']') return;
  size_t open = header.rfind('[');
  // At least one character must stand between the brackets: "x[]" has open 1 and size 3, and 3 > 2
  // leaves it a plain tag.
  if (open == std::string::npos || open + 2 > header.size() - 1) return;
  int pid = 0;
  for (size_t i = open + 1; i < header.size() - 1; ++i) {
    // Checked before the multiplication: the largest result is 100000000 * 10 + 9, which still
    // fits an int.
    if (!IsDigit(header[i]) || pid > 100000000) return;
    pid = pid * 10 + (header[i] - '0');
  }
  record.tag = header.substr(0, open);
  record.pid = pid;
}

}  // namespace

void ParseSyslogDatagram(const std::string& datagram, SyslogRecord& record) {
  record.raw = datagram;
  record.priority = -1;
  record.facility = -1;
  record.tag.clear();
  record.pid = 0;
  record.text = datagram;

  int pri = 0;
  size_t at = ParsePriority(datagram, pri);
  if (at == 0) return;
  // The low three bits are the priority: 38 gives 38 & 7 = 6 and 38 >> 3 = 4.
  record.priority = pri & 7;
  record.facility = pri >> 3;
  if (datagram.compare(at, 2, ": ") == 0) {
    record.text = datagram.substr(at + 2);
    return;
  }
  if (IsTimestamp(datagram, at)) at += 16;
  // The first ": " ends the tag, so later ones stay in the text.
  size_t colon = datagram.find(": ", at);
  if (colon == std::string::npos) {
    record.text = datagram.substr(at);
    return;
  }
  SplitTag(datagram.substr(at, colon - at), record);
  record.text = datagram.substr(colon + 2);
}

}  // namespace boardsim
