// The text record format of the result directory and of the board's own
// bookkeeping files: one record per line, fields separated by TAB, every
// field escaped so that any byte string survives unchanged.
//
//   "\\" backslash, "\n" line end, "\t" TAB, "\xHH" every other byte below
//   0x20 or above 0x7e; all other bytes stand for themselves.
#ifndef BOARDSIM_RECORD_CODEC_H
#define BOARDSIM_RECORD_CODEC_H

#include <string>
#include <vector>

namespace boardsim {

std::string EscapeField(const std::string& raw);

// False when `text` holds a malformed escape; `raw` is then unspecified.
bool UnescapeField(const std::string& text, std::string& raw);

// One record line (line end included) from raw fields.
std::string JoinRecord(const std::vector<std::string>& rawFields);

// Splits one line (without its line end) into raw fields. An empty line is
// one empty field. False on a malformed escape.
bool SplitRecord(const std::string& line, std::vector<std::string>& rawFields);

// Splits a whole file's text into records; a final line without a line end
// counts. False (with the 1-based line number in `error`) on a bad line.
bool SplitRecords(const std::string& text,
                  std::vector<std::vector<std::string>>& records,
                  std::string& error);

}  // namespace boardsim

#endif
