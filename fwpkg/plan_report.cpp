/*
 * Turns a finished TreePlan and its PlanSubject into a report on the caller's stream, as text for
 * people or JSON for scripts. WritePlanText prints what was compared and, once validation has
 * succeeded, the lists, the rows left undone, the space verdict, the unlisted entries and one
 * closing sentence. WritePlanJson builds its object by hand from Field, Json, Number and Bool, so
 * the commas between members are part of the format strings. Both forms take the space limit from
 * SpaceLimit, and both leave the plan as they found it.
 */
#include "fwpkg/plan_report.h"

#include <cinttypes>
#include <cstdint>
#include <cmath>
#include <vector>

#include "fwpkg/cli_support.h"
#include "fwpkg/counted_text.h"
#include "fwpkg/mode_text.h"
#include "validator/treecheck_run.h"

namespace norv::fwpkg {

namespace {

using upgrader::treecheck::kFreeSpaceFactor;

// The largest requirement the space gate lets through.
uint64_t SpaceLimit(unsigned int freeBytes) {
  // The product is taken in double, since 1.2 times a large unsigned int no longer fits in 32
  // bits. Rounding down loses nothing, as a need is a whole number of bytes: 1048576 free bytes
  // give 1258291.2, so 1258291 still passes and 1258292 does not.
  return static_cast<uint64_t>(std::floor(static_cast<double>(freeBytes) * kFreeSpaceFactor));
}

// These words are values of "now" and "kind" in the JSON, so changing one changes what scripts
// match on. The switch has no default, which lets a compiler with switch warnings point out a kind
// added without a name.
const char* KindName(PresentKind kind) {
  switch (kind) {
    case PresentKind::kMissing: return "missing";
    case PresentKind::kDirectory: return "directory";
    case PresentKind::kFile: return "file";
    case PresentKind::kLink: return "link";
    case PresentKind::kOther: return "other";
    case PresentKind::kUnreachable: return "unreachable";
  }
  return "";
}

// The word for "content" in the JSON. The text report uses ContentFailure instead, which says
// nothing at all for a content that verifies.
const char* ContentName(ContentCheck content) {
  switch (content) {
    case ContentCheck::kVerifies: return "verifies";
    case ContentCheck::kDigestDiffers: return "digest differs";
    case ContentCheck::kNotDecoded: return "does not decode";
  }
  return "";
}

// Short names for the JSON field "fault". FaultText below gives the same four cases as the middle
// of a sentence, so a new fault needs an entry in both.
const char* LinkFaultName(upgrader::internal::LinkFault fault) {
  using upgrader::internal::LinkFault;
  switch (fault) {
    case LinkFault::kUnresolved: return "unresolved";
    case LinkFault::kNotADirectory: return "not a directory";
    case LinkFault::kOtherFilesystem: return "other filesystem";
    case LinkFault::kNotListed: return "not listed";
  }
  return "";
}

// ---- Text --------------------------------------------------------------

// A path as it is when every byte is printable ASCII, else quoted.
std::string Shown(const std::string& path) {
  for (unsigned char c : path) {
    // The range takes in the space, so "/etc/name with spaces" stays bare, but neither DEL (0x7f)
    // nor any byte of a UTF-8 sequence. Quoting control characters also keeps a newline in a name
    // from splitting a line of the report.
    if (c < 0x20 || c > 0x7e) return Quoted(path);
  }
  return path;
}


// Phrases that follow a comma in the lists, which is why they carry no path and no capital. For
// kUnreachable the phrase speaks of the comparison and not of the entry, because what stands there
// is unknown.
std::string NowText(PresentKind kind) {
  switch (kind) {
    case PresentKind::kMissing: return "missing now";
    case PresentKind::kDirectory: return "a directory now";
    case PresentKind::kFile: return "a file now";
    case PresentKind::kLink: return "a link now";
    case PresentKind::kOther: return "a device, FIFO or socket now";
    case PresentKind::kUnreachable: return "cannot be looked at here";
  }
  return "";
}

// Describes what stands at the path of a file already known to need rewriting. That is why a file
// of the right size is still called "of other content": a 1-byte file replaced by another byte
// reads "1 byte, now 1 byte of other content".
std::string FileNow(const FileToRewrite& file) {
  // Only a regular file has a size worth giving; everything else is described by its kind alone.
  if (file.present != PresentKind::kFile) return NowText(file.present);
  std::string size = Counted(file.presentSize, "byte", "bytes");
  return file.readable ? "now " + size + " of other content"
                       : "now " + size + " that cannot be read here";
}

// How a content that treecheck will not install fails, after the line.
std::string ContentFailure(const FileToRewrite& file) {
  // This test comes before the content check because it settles the matter: with such a link in
  // the way nothing is written, whether or not the content verifies.
  if (file.linkToListedDirectories) {
    return "; a link that listed directories need stands there, so treecheck does not write it";
  }
  switch (file.content) {
    case ContentCheck::kVerifies: return "";
    case ContentCheck::kDigestDiffers:
      return "; its content fails its SHA-1, so the old file stays";
    case ContentCheck::kNotDecoded:
      return "; its content does not decode (liblzma error " + std::to_string(file.decodeError) +
             "), so the old file stays";
  }
  return "";
}

// Empty for a mode that can be met, so callers append the result without a test. A perm that still
// carries file type bits, such as 0100644, is one that fails: the line then ends with "no file can
// have the mode 100644".
std::string ModeFailure(bool verifies, uint32_t perm) {
  if (verifies) return "";
  return "; no file can have the mode " + OctalMode(perm) + " as treecheck checks it, so it stays listed";
}

// Reads on from the path of the link, as in "/var/lib/data leads to a directory the database does
// not list".
const char* FaultText(upgrader::internal::LinkFault fault) {
  using upgrader::internal::LinkFault;
  switch (fault) {
    case LinkFault::kUnresolved: return "leads nowhere";
    case LinkFault::kNotADirectory: return "leads to what is no directory";
    case LinkFault::kOtherFilesystem: return "leads to another filesystem";
    case LinkFault::kNotListed: return "leads to a directory the database does not list";
  }
  return "";
}

// "0:42"; an id the database does not record is "-".
std::string OwnerText(int64_t uid, int64_t gid) {
  // A signed 64-bit value holds every 32-bit id and still leaves the negative numbers free to mean
  // "not recorded". Id 0 is root and is printed as 0.
  auto id = [](int64_t value) { return value < 0 ? std::string("-") : std::to_string(value); };
  return id(uid) + ":" + id(gid);
}

// An empty list is shown as "none" rather than left out. The temporary string behind c_str() lives
// until the end of the whole statement, so the pointer is good for the length of the fprintf call.
void Heading(FILE* out, const char* title, size_t count) {
  std::fprintf(out, "%s: %s\n", title, count == 0 ? "none" : std::to_string(count).c_str());
}

void WriteLists(const TreePlan& plan, FILE* out) {
  Heading(out, "Directories to create", plan.directories.size());
  for (const DirectoryToCreate& d : plan.directories) {
    // Missing is the expected state of a directory to create, so it gets no remark: "/lib (mode
    // 0755)". Any other state is named before the reason mkdir fails.
    std::string now = d.present == PresentKind::kMissing ? "" : ", " + NowText(d.present);
    if (!d.makeable) {
      // If nothing can be seen at the path, the parent is to blame, as for "/nowhere/child". If
      // something else stands there, as a file does at "/etc/hardlink", the parent evidently
      // exists and must not be called missing.
      now += d.present == PresentKind::kMissing || d.present == PresentKind::kUnreachable
                 ? ": mkdir cannot make it, its parent is missing"
                 : ": mkdir cannot make it";
    }
    std::fprintf(out, "  %s (mode %s)%s%s\n", Shown(d.path).c_str(), OctalMode(d.perm).c_str(),
                 now.c_str(), ModeFailure(d.modeVerifies, d.perm).c_str());
  }
  Heading(out, "Files to rewrite", plan.files.size());
  for (const FileToRewrite& f : plan.files) {
    std::fprintf(out, "  %s: %s, %s%s%s\n", Shown(f.path).c_str(),
                 Counted(f.size, "byte", "bytes").c_str(), FileNow(f).c_str(),
                 ContentFailure(f).c_str(), ModeFailure(f.modeVerifies, f.perm).c_str());
  }
  Heading(out, "Modes to correct", plan.modes.size());
  for (const ModeToCorrect& m : plan.modes) {
    std::fprintf(out, "  %s: %s, now %s%s\n", Shown(m.path).c_str(), OctalMode(m.perm).c_str(),
                 OctalMode(m.present).c_str(), ModeFailure(m.modeVerifies, m.perm).c_str());
  }
  Heading(out, "Owners to correct", plan.owners.size());
  for (const OwnerToCorrect& o : plan.owners) {
    // The remark makes clear that the ids belong to the link and not to what it points at.
    std::fprintf(out, "  %s%s: %s, now %s\n", Shown(o.path).c_str(),
                 o.kind == PresentKind::kLink ? " (the link itself)" : "",
                 OwnerText(o.uid, o.gid).c_str(), OwnerText(o.presentUid, o.presentGid).c_str());
  }
  Heading(out, "Links to replace", plan.links.size());
  for (const LinkToReplace& l : plan.links) {
    // presentTarget is used only when a link stands there now; the other kinds fall back to their
    // phrase from NowText.
    std::string now = l.present == PresentKind::kLink ? "now -> " + Shown(l.presentTarget)
                                                      : NowText(l.present);
    // A link that treecheck will not put in place is still listed, with the reason on the same
    // line, for instance where a directory occupies its path.
    if (!l.replaced) now += ", which treecheck leaves there: the link stays missing";
    std::fprintf(out, "  %s -> %s, %s\n", Shown(l.path).c_str(), Shown(l.target).c_str(),
                 now.c_str());
  }
  // Both counts are unsigned, so this relies on updatesRequired being no larger than itemsChecked.
  // With 21 items and 13 updates the line reads "8 of 21".
  std::fprintf(out, "Already right: %" PRIu32 " of %" PRIu32 " items.\n",
               plan.itemsChecked - plan.updatesRequired, plan.itemsChecked);
}

void WriteSpace(const TreePlan& plan, FILE* out) {
  // The line is left open here on purpose: one of the two branches below finishes it, with the
  // free space or with the reason it is unknown.
  std::fprintf(out, "Space: %" PRIu32 " more bytes needed", plan.spaceRequired);
  // Without a measurement there is neither a limit nor a verdict to print, so the function ends
  // here and freeBytes is not used.
  if (!plan.freeSpaceKnown) {
    std::fprintf(out, "; the free space cannot be measured: treecheck would stop here.\n");
    return;
  }
  // The largest 32-bit value stands for "this much or more", so it is printed with a remark
  // instead of passing for an exact figure.
  std::fprintf(out, ", %u bytes free%s.\n", plan.freeBytes,
               plan.freeBytes == UINT32_MAX ? " (4 GiB or more, the most treecheck counts)" : "");
  std::fprintf(out,
               "  treecheck goes on while the need is at most %g times the free space, %" PRIu64
               " bytes: %s.\n",
               kFreeSpaceFactor, SpaceLimit(plan.freeBytes),
               plan.spaceSuffices ? "enough" : "not enough, treecheck would stop here");
}

// What treecheck passes over, holds or never applies.
void WriteLeftUndone(const TreePlan& plan, FILE* out) {
  // Unlike the headings in WriteLists, the sections here appear only when they have something to
  // say, so a tree without such problems gets no extra lines.
  if (plan.ignoredRows != 0) {
    std::fprintf(out, "Rows whose path is not absolute, which treecheck ignores: %" PRIu32 "\n",
                 plan.ignoredRows);
  }
  if (!plan.linksLeftAlone.empty()) {
    Heading(out, "Links where the database lists a directory, never followed",
            plan.linksLeftAlone.size());
  }
  for (const LinkLeftAlone& left : plan.linksLeftAlone) {
    // A link with no resolved path gets no parentheses; one that does lead somewhere shows it, as
    // in " (/srv/data)".
    std::string where = left.link.resolved.empty() ? "" : " (" + Shown(left.link.resolved) + ")";
    std::fprintf(out, "  %s %s%s; left undone with it: %s\n", Shown(left.link.path).c_str(),
                 FaultText(left.link.fault), where.c_str(),
                 Counted(left.rows.size(), "row", "rows").c_str());
    // Four spaces set the rows below their link, which itself is indented by two.
    for (const std::string& row : left.rows) std::fprintf(out, "    %s\n", Shown(row).c_str());
  }
  if (!plan.duplicates.empty()) {
    Heading(out, "Rows never applied, as treecheck takes the first row of a path",
            plan.duplicates.size());
  }
  for (const DuplicateRow& row : plan.duplicates) {
    // The occurrence counts the rows of one path within one table. The first row is the one
    // applied, so "row 2" is the earliest that can be reported here.
    std::fprintf(out, "  %s: row %" PRIu32 " of that path in %s\n", Shown(row.path).c_str(),
                 row.occurrence, row.table.c_str());
  }
  if (!plan.contentError.empty()) {
    std::fprintf(out, "treecheck cannot read the contents: its file repair stops with "
                      "\"SQL Error: %s\".\n",
                 plan.contentError.c_str());
  }
}

void WriteUnlisted(const TreePlan& plan, FILE* out) {
  Heading(out, "Not in the database, left as they are", plan.unlisted.size());
  for (const UnlistedEntry& entry : plan.unlisted) {
    // An unlisted directory stands for its whole contents, so what lies below it needs no lines of
    // its own.
    std::fprintf(out, "  %s (%s%s)\n", Shown(entry.path).c_str(), KindName(entry.kind),
                 entry.kind == PresentKind::kDirectory ? ", with everything in it" : "");
  }
  // Places that could not be searched follow the list but are not part of the number in its
  // heading.
  for (const std::string& note : plan.unreadable) {
    std::fprintf(out, "  not searched: %s\n", note.c_str());
  }
}

// ---- JSON --------------------------------------------------------------

size_t Utf8Length(const std::string& text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  // A sequence cut off by the end of the text counts as none, which also keeps the loop below
  // inside the string.
  if (length == 0 || at + length > text.size()) return 0;
  // Each byte after the lead must have the form 10xxxxxx. In "caf\xc3\xa9" the lead 0xc3 asks for
  // two bytes and 0xa9 & 0xc0 is 0x80, so the length is 2.
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80) return 0;
  }
  return length;
}

// A JSON string. A byte that is not part of UTF-8 becomes the code point
// 0xdc00 plus the byte (\udc80 to \udcff), as Python's surrogateescape
// reads it, so that every path comes back byte for byte.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // The unsigned value matters: where char is signed, a byte such as 0xff would be negative,
    // would pass for a control character and would spoil the sum with 0xdc00.
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Room for a backslash, "u", four hex digits and the terminating null, seven bytes in all. The
    // largest value written is 0xdc00 + 0xff = 0xdcff, so four digits are enough.
    char escaped[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t length = Utf8Length(text, i)) {
      out.append(text, i, length);
      // The loop's own ++i steps over the last byte of the sequence, hence one less here.
      i += length - 1;
    } else {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", 0xdc00 + c);
      out += escaped;
    }
  }
  return out + "\"";
}

// Writes `items` as a JSON array, one object per line.
template <typename Item, typename Fields>
void JsonArray(FILE* out, const char* name, const std::vector<Item>& items, Fields fields,
               bool last = false) {
  // `fields` returns the members of one object without the braces. An empty list closes on the
  // same line, as in "directories_to_create": [], and the default leaves a comma at the end, so
  // another member has to follow.
  std::fprintf(out, "  \"%s\": [", name);
  for (size_t i = 0; i < items.size(); ++i) {
    // The comma is written ahead of every object but the first, so it lands at the end of the
    // previous line and none follows the last object.
    std::fprintf(out, "%s\n    {%s}", i == 0 ? "" : ",", fields(items[i]).c_str());
  }
  std::fprintf(out, "%s]%s\n", items.empty() ? "" : "\n  ", last ? "" : ",");
}

// `json` has to be a finished JSON value already: strings go through Json first, while numbers,
// true, false and null are passed as they are. The name is not escaped.
std::string Field(const char* name, const std::string& json) {
  return std::string("\"") + name + "\": " + json;
}

std::string Number(uint64_t value) { return std::to_string(value); }

// Only a mode that cannot verify is marked.
std::string ModeField(bool verifies) {
  // The result starts with a comma, so it can only follow another field. A reader takes a missing
  // "mode_verifies" as true.
  return verifies ? "" : ", " + Field("mode_verifies", "false");
}

std::string Bool(bool value) { return value ? "true" : "false"; }

void WriteBoardJson(const BoardVerdict& board, FILE* out) {
  // The version and the downgrade permission come from the manifest, which counts only under a
  // signature that holds. Otherwise both are null, which keeps them apart from a signed version 0.
  const bool holds = board.signatureHolds;
  // The reason is null whenever the package would be installed, for a permitted downgrade as well
  // as for a plain install.
  std::fprintf(out, "  \"board\": {%s, %s, %s, %s, %s},\n",
               Field("installed_version", Number(board.installedVersion)).c_str(),
               Field("package_version", holds ? Number(board.manifest.firmwareVersion) : "null").c_str(),
               Field("allow_downgrade", holds ? Bool(board.manifest.allowDowngrade) : "null").c_str(),
               Field("verdict", Json(board.Name())).c_str(),
               Field("reason", board.Installs() ? "null" : Json(board.Reason())).c_str());
}

}  // namespace

void WritePlanText(const TreePlan& plan, const PlanSubject& subject, FILE* out) {
  std::fprintf(out,
               "What treecheck would do to %s, as if it were \"/\",\n"
               "with the filesystem database of %s. Nothing was changed.\n",
               Shown(subject.root).c_str(), Shown(subject.input).c_str());
  if (subject.rootInUserNamespace) {
    std::fprintf(out, "Compared in a user namespace (this system refuses root a mount namespace\n"
                      "of its own): what cannot be read there counts as different, and what\n"
                      "cannot be looked at is marked.\n");
  } else if (!subject.asRoot) {
    std::fprintf(out, "Compared as a user other than root: what that user cannot read counts\n"
                      "as different, and what it cannot look at is marked.\n");
  }
  // This depends on asRoot alone, so it follows the remark about another user but not the one
  // about root in a user namespace.
  if (!subject.asRoot) {
    std::fprintf(out, "Owners are not compared: other users' owners cannot be seen there.\n");
  }
  if (subject.board) std::fprintf(out, "%s\n", subject.board->Text().c_str());
  // Without a validation pass there are no lists to show, so the report ends with the SQL error
  // and none of the closing sentences below is printed.
  if (!plan.validated) {
    std::fprintf(out,
                 "treecheck would stop before changing anything: it cannot validate the\n"
                 "filesystem (\"Unable to validate filesystem for repair\", SQL error: %s).\n",
                 plan.sqlError.c_str());
    return;
  }
  WriteLists(plan, out);
  WriteLeftUndone(plan, out);
  WriteSpace(plan, out);
  WriteUnlisted(plan, out);
  // The order of these cases follows the order of events: a board that refuses never starts
  // treecheck, a failed gate stops it before it changes anything, and only then do the status and
  // the number of changes matter. Moving a later case up would promise changes that do not happen.
  if (subject.board && !subject.board->Installs()) {
    std::fprintf(out, "The board would refuse the package: treecheck would not run, and nothing would "
                      "change.\n");
  } else if (!plan.GoesThrough()) {
    std::fprintf(out, "treecheck would stop before changing anything, with status 1.\n");
  } else if (plan.TreecheckStatus() != 0) {
    std::fprintf(out, "treecheck would write the kernel image to /dev/mtd0 and leave the tree "
                      "unfinished: it would end with status 1.\n");
  } else if (plan.updatesRequired == 0) {
    std::fprintf(out, "treecheck would change nothing in the tree and write the kernel image to "
                      "/dev/mtd0.\n");
  } else {
    std::fprintf(out, "treecheck would make %s in the tree and write the kernel image to "
                      "/dev/mtd0.\n",
                 Counted(plan.updatesRequired, "change", "changes").c_str());
  }
}

// Unlike the text form, this one writes its members even when validation failed, so scripts find
// the same keys each time; only "board" depends on what was asked.
void WritePlanJson(const TreePlan& plan, const PlanSubject& subject, FILE* out) {
  std::fprintf(out, "{\n  \"root\": %s,\n  \"input\": %s,\n  \"as_root\": %s,\n",
               Json(subject.root).c_str(), Json(subject.input).c_str(),
               Bool(subject.asRoot).c_str());
  if (subject.board) WriteBoardJson(*subject.board, out);
  std::fprintf(out, "  \"validated\": %s,\n  \"sql_error\": %s,\n", Bool(plan.validated).c_str(),
               plan.validated ? "null" : Json(plan.sqlError).c_str());
  std::fprintf(out, "  \"items_checked\": %" PRIu32 ",\n  \"updates_required\": %" PRIu32 ",\n",
               plan.itemsChecked, plan.updatesRequired);
  JsonArray(out, "directories_to_create", plan.directories, [](const DirectoryToCreate& d) {
    // JSON has no octal numbers, so modes are given in decimal: 0644 appears as 420.
    return Field("path", Json(d.path)) + ", " + Field("perm", Number(d.perm)) + ", " +
           Field("now", Json(KindName(d.present))) + ", " + Field("makeable", Bool(d.makeable)) +
           ModeField(d.modeVerifies);
  });
  JsonArray(out, "files_to_rewrite", plan.files, [](const FileToRewrite& f) {
    std::string fields = Field("path", Json(f.path)) + ", " + Field("size", Number(f.size)) +
                         ", " + Field("now", Json(KindName(f.present)));
    // Size and readability describe a regular file that stands there now; for any other kind the
    // two members are left out rather than filled with zeros.
    if (f.present == PresentKind::kFile) {
      fields += ", " + Field("now_size", Number(f.presentSize)) + ", " +
                Field("readable", Bool(f.readable));
    }
    fields += ", " + Field("content", Json(ContentName(f.content))) + ModeField(f.modeVerifies);
    if (f.linkToListedDirectories) fields += ", " + Field("link_to_listed_directories", Bool(true));
    if (f.content == ContentCheck::kNotDecoded) {
      fields += ", " + Field("decode_error", Number(static_cast<uint64_t>(f.decodeError)));
    }
    return fields;
  });
  JsonArray(out, "modes_to_correct", plan.modes, [](const ModeToCorrect& m) {
    return Field("path", Json(m.path)) + ", " +
           Field("kind", Json(m.directory ? "directory" : "file")) + ", " +
           Field("perm", Number(m.perm)) + ", " + Field("now", Number(m.present)) +
           ModeField(m.modeVerifies);
  });
  JsonArray(out, "owners_to_correct", plan.owners, [](const OwnerToCorrect& o) {
    // An id that is not recorded becomes null here, where the text report prints "-". The sign has
    // to be tested first, because Number takes an unsigned value.
    auto id = [](int64_t value) { return value < 0 ? std::string("null") : Number(value); };
    return Field("path", Json(o.path)) + ", " + Field("kind", Json(KindName(o.kind))) + ", " +
           Field("uid", id(o.uid)) + ", " + Field("gid", id(o.gid)) + ", " +
           Field("now_uid", id(o.presentUid)) + ", " + Field("now_gid", id(o.presentGid));
  });
  JsonArray(out, "links_to_replace", plan.links, [](const LinkToReplace& l) {
    std::string fields = Field("path", Json(l.path)) + ", " + Field("target", Json(l.target)) +
                         ", " + Field("now", Json(KindName(l.present)));
    if (l.present == PresentKind::kLink) fields += ", " + Field("now_target", Json(l.presentTarget));
    return fields + ", " + Field("replaced", Bool(l.replaced));
  });
  // With unknown free space both "free" and "limit" are null, while "enough" is still written and
  // carries the plan's verdict.
  std::fprintf(out, "  \"space\": {\"required\": %" PRIu32 ", \"free\": %s, \"limit\": %s, "
                    "\"enough\": %s},\n",
               plan.spaceRequired, plan.freeSpaceKnown ? Number(plan.freeBytes).c_str() : "null",
               plan.freeSpaceKnown ? Number(SpaceLimit(plan.freeBytes)).c_str() : "null",
               Bool(plan.spaceSuffices).c_str());
  std::fprintf(out, "  \"ignored_rows\": %" PRIu32 ",\n", plan.ignoredRows);
  JsonArray(out, "links_left_alone", plan.linksLeftAlone, [](const LinkLeftAlone& l) {
    std::string rows;
    // Json returns at least the two quotes, so `rows` is empty only before the first row and the
    // separator never leads the array.
    for (const std::string& row : l.rows) rows += (rows.empty() ? "" : ", ") + Json(row);
    return Field("path", Json(l.link.path)) + ", " +
           Field("fault", Json(LinkFaultName(l.link.fault))) + ", " +
           Field("resolved", l.link.resolved.empty() ? "null" : Json(l.link.resolved)) + ", " +
           Field("rows", "[" + rows + "]");
  });
  JsonArray(out, "duplicate_rows", plan.duplicates, [](const DuplicateRow& d) {
    return Field("table", Json(d.table)) + ", " + Field("path", Json(d.path)) + ", " +
           Field("occurrence", Number(d.occurrence));
  });
  std::fprintf(out, "  \"content_error\": %s,\n",
               plan.contentError.empty() ? "null" : Json(plan.contentError).c_str());
  JsonArray(out, "not_listed", plan.unlisted, [](const UnlistedEntry& u) {
    return Field("path", Json(u.path)) + ", " + Field("kind", Json(KindName(u.kind)));
  });
  JsonArray(out, "not_searched", plan.unreadable,
            [](const std::string& note) { return Field("reason", Json(note)); });
  // These two members close the object, so no comma follows the last one.
  std::fprintf(out, "  \"goes_through\": %s,\n  \"treecheck_status\": %d\n}\n",
               Bool(plan.GoesThrough()).c_str(), plan.TreecheckStatus());
}

}  // namespace norv::fwpkg
