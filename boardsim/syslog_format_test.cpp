/*
 * Feeds literal datagrams to ParseSyslogDatagram and compares the fields of the record it fills.
 * The first test is a table of datagrams with a valid priority header, the second a list of inputs
 * whose header must be refused.
 */
#include "boardsim/syslog_format.h"

#include <gtest/gtest.h>

namespace boardsim {
namespace {

TEST(SyslogFormat, ParsesWhatTheCLibrarySends) {
  struct Case {
    std::string datagram;
    int priority, facility;
    std::string tag;
    int pid;
    std::string text;
  };
  // The numbers follow from PRI: 11 is 1 * 8 + 3 and 38 is 4 * 8 + 6. A line end is expected in
  // text only where the datagram has one, and "x[y]" stays whole as a tag because its brackets
  // hold no number.
  const Case cases[] = {
      {"<11>Dec 20 22:33:01 fwinstall: Upg: V0.0.1: Beginning upgrade ./fwinstall\n", 3, 1, "fwinstall", 0,
       "Upg: V0.0.1: Beginning upgrade ./fwinstall\n"},
      {"<14>Jan  5 01:02:03 treecheck: Updated kernel", 6, 1, "treecheck", 0, "Updated kernel"},
      {"<15>Jan  5 01:02:03 prog[1234]: with pid\n", 7, 1, "prog", 1234, "with pid\n"},
      {"<38>Jan  5 01:02:03 auth: facility 4", 6, 4, "auth", 0, "facility 4"},
      {"<11>Jan  5 01:02:03 tag: text: with: colons", 3, 1, "tag", 0, "text: with: colons"},
      {"<11>Jan  5 01:02:03 x[y]: not a pid", 3, 1, "x[y]", 0, "not a pid"},
      {"<11>: no time stamp\n", 3, 1, "", 0, "no time stamp\n"},
      {"<11>Jan  5 01:02:03 tag: ", 3, 1, "tag", 0, ""},
      {"<11>Jan  5 01:02:03 100% \xc3\xa9: %s\n", 3, 1, "100% \xc3\xa9", 0, "%s\n"},
  };
  for (const Case& c : cases) {
    SyslogRecord r;
    ParseSyslogDatagram(c.datagram, r);
    EXPECT_EQ(r.priority, c.priority) << c.datagram;
    EXPECT_EQ(r.facility, c.facility) << c.datagram;
    EXPECT_EQ(r.tag, c.tag) << c.datagram;
    EXPECT_EQ(r.pid, c.pid) << c.datagram;
    EXPECT_EQ(r.text, c.text) << c.datagram;
    EXPECT_EQ(r.raw, c.datagram);
  }
}

TEST(SyslogFormat, KeepsAnUnrecognisedDatagramWhole) {
  // "<>x" has no digit, "<12" no closing bracket, and the overlong number more than the four
  // digits the parser reads.
  for (const std::string datagram : {"no header at all", "<>x", "<12", "", "<99999999>overlong"}) {
    SyslogRecord r;
    ParseSyslogDatagram(datagram, r);
    EXPECT_EQ(r.priority, -1) << datagram;
    EXPECT_EQ(r.facility, -1) << datagram;
    EXPECT_EQ(r.text, datagram);
  }
}

}  // namespace
}  // namespace boardsim
