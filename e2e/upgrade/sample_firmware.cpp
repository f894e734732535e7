/*
 * Generates the sample firmware from seeded pseudo-random data and writes it to disk. The file
 * list is built for version 2 and then edited into version 1, so whatever the edit leaves alone is
 * identical in both. Directories are made first with owner-only modes, then files and links are
 * written, and the final directory modes are set last. The order of generator calls is part of the
 * result: an extra draw changes the content drawn after it from the same generator. The first
 * failure stops the writing and leaves what was already written in place.
 */
#include "e2e/upgrade/sample_firmware.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "fwpkg/entry_content.h"
#include "utils/io.h"

namespace norv::upgrade_e2e {

const char kSampleRootfs[] = "rootfs";
const char kSampleKernel[] = "kernel_image";
const char kSampleDtbA[] = "kestraA.dtb";
const char kSampleDtbB[] = "kestraB.dtb";
const char kSampleModuleVersion[] = "5.15.71-norv";

namespace {

// A fixed generator, so that the firmware is the same on every machine.
class Bytes {
 public:
  // The state must not become 0, because the shifts and xors in Next would keep it there and the
  // loop in Binary would then add nothing and not end. The seeds used here, 1, 6, 7 and 2024, all
  // give nonzero states.
  explicit Bytes(uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Binary data that compresses somewhat, as code does: random runs and zeros.
  std::string Binary(size_t size, const std::string& magic) {
    std::string data = magic;
    while (data.size() < size) {
      uint32_t word = Next();
      // Taken when the low three bits are 0, about one word in eight; the top four bits then give
      // a run of 0 to 15 zeros. The word 0x90000008 adds nine.
      if ((word & 7) == 0) {
        data.append(word >> 28, '\0');
      } else {
        // Shifting fixes the byte order, lowest byte first, whatever the byte order of the host.
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>(word >> (8 * i)));
      }
    }
    // Cuts what the last round added beyond size; a magic longer than size would be cut as well.
    data.resize(size);
    return data;
  }
  std::string Text(size_t lines, const std::string& stem) {
    static const char* const kWords[] = {"sensor", "offset", "gain", "rate", "mode",
                                         "limit", "channel", "enable", "timeout", "level"};
    std::string text;
    for (size_t line = 0; line < lines; ++line) {
      uint32_t word = Next();
      text += stem + "." + kWords[word % 10] + std::to_string(line) + " = " +
              std::to_string(word % 100000) + "\n";
    }
    return text;
  }

 private:
  uint32_t state_;
};

struct SampleDirectory {
  const char* path;
  unsigned perm;
};

// New in version 2.
const char kGermanDirectory[] = "usr/share/norv/locale/de";

struct SampleFile {
  std::string path;
  unsigned perm;
  std::string content;
};

struct SampleLink {
  const char* path;
  const char* target;
};

// Parents must come before their children, since WriteRootfs creates the directories in this order
// and mkdir makes one level only.
const SampleDirectory kDirectories[] = {
    {"etc", 0755},
    {"etc/norv", 0755},
    {"etc/norv/private", 0700},
    {"lib", 0755},
    {"lib/modules", 0755},
    {"lib/modules/5.15.71-norv", 0755},
    {"lib/modules/5.15.71-norv/kernel", 0755},
    {"lib/modules/5.15.71-norv/kernel/drivers", 0755},
    {"lib/modules/5.15.71-norv/kernel/drivers/watchdog", 0755},
    {"usr", 0755},
    {"usr/bin", 0755},
    {"usr/lib", 0755},
    {"usr/lib/norv", 0755},
    {"usr/share", 0755},
    {"usr/share/norv", 0755},
    {"usr/share/norv/data", 0755},
    {"usr/share/norv/locale", 0750},
    {kGermanDirectory, 0750},
};

// Targets are stored in the links as they stand. The relative ones resolve from the directory of
// the link; the absolute one leads into the rootfs only once that is installed as the root.
const SampleLink kLinks[] = {
    {"etc/norv/default.conf", "upgrade.conf"},
    {"etc/norv/private/previous.key", "device.key"},
    {"usr/lib/norv/libnorvcfg.so.1", "libnorvcfg.so.1.2.0"},  // version 1: 1.1.0
    {"usr/lib/norv/libnorvcfg.so", "libnorvcfg.so.1"},
    {"usr/share/norv/current", "data"},
    {"usr/share/norv/first-table", "/usr/share/norv/data/table-00.txt"},
};

// The pointer goes into the vector and holds only until elements are added or erased. The callers
// below use it without a check for null, so their paths must match those in Files exactly.
SampleFile* Find(std::vector<SampleFile>& files, const std::string& path) {
  for (SampleFile& file : files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

// Version 1, which version 2 upgrades: an older release text, configuration,
// kernel module and library, the status script without its execute bits,
// no German messages; the rest as in version 2.
void ToVersionOne(std::vector<SampleFile>& files) {
  // A separate generator leaves the stream used in Files untouched. The three draws below must
  // keep their order for the version 1 content to stay the same.
  Bytes older(1);
  Find(files, "etc/norv-release")->content = "NAME=norv\nVERSION=2.0.0\nBUILD=20260610\n";
  Find(files, "etc/norv/upgrade.conf")->content = older.Text(36, "upgrade");
  Find(files, std::string("lib/modules/") + kSampleModuleVersion +
                  "/kernel/drivers/watchdog/norv_wdt.ko")
      ->content = older.Binary(46 * 1024, "\177ELF");
  SampleFile* library = Find(files, "usr/lib/norv/libnorvcfg.so.1.2.0");
  // The new name must equal the target LinkTarget gives for version 1, or libnorvcfg.so.1 would
  // dangle.
  library->path = "usr/lib/norv/libnorvcfg.so.1.1.0";
  library->content = older.Binary(176 * 1024, "\177ELF");
  Find(files, "usr/bin/norv-status")->perm = 0644;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [](const SampleFile& file) {
                               // rfind from position 0 can match only at the start, so this is a
                               // prefix test that also takes the files below the directory.
                               return file.path.rfind(kGermanDirectory, 0) == 0;
                             }),
              files.end());
}

std::vector<SampleFile> Files(int version) {
  Bytes bytes(2024);
  // The release is also spelled out in kDirectories and held in kSampleModuleVersion, which
  // ToVersionOne uses to find the module. All three have to change together.
  const std::string module = "lib/modules/5.15.71-norv/";
  // Elements of a braced list are evaluated from left to right, which fixes the order of the
  // draws. Moving or inserting a generated entry changes the content of those after it.
  std::vector<SampleFile> files = {
      {"etc/norv-release", 0644, "NAME=norv\nVERSION=2.1.0\nBUILD=20261220\n"},
      {"etc/norv/upgrade.conf", 0644, bytes.Text(40, "upgrade")},
      {"etc/norv/private/device.key", 0600, bytes.Binary(64, "KEY1")},
      {"etc/norv/private/pairing.db", 0640, bytes.Binary(4096, "PAIR")},
      {module + "modules.dep", 0644, "kernel/drivers/watchdog/norv_wdt.ko:\n"},
      {module + "modules.alias", 0644, "alias of:N*T*Cnorv,wdt* norv_wdt\n"},
      {module + "kernel/drivers/watchdog/norv_wdt.ko", 0644, bytes.Binary(48 * 1024, "\177ELF")},
      {"usr/bin/norv-status", 0755, "#!/bin/sh\ncat /etc/norv-release\n"},
      {"usr/lib/norv/libnorvcfg.so.1.2.0", 0755, bytes.Binary(180 * 1024, "\177ELF")},
      {"usr/share/norv/data/calibration.bin", 0444, bytes.Binary(1u << 20, "CAL0")},
      {"usr/share/norv/empty", 0644, ""},
      {"usr/share/norv/locale/de/messages.txt", 0640, bytes.Text(30, "de")},
  };
  // The tables grow quadratically, from 5 lines in table 0 and 8 in table 1 to 5 + 23 * 23 * 3 =
  // 1592 in table 23.
  for (int table = 0; table < 24; ++table) {
    char name[64];
    std::snprintf(name, sizeof name, "usr/share/norv/data/table-%02d.txt", table);
    files.push_back({name, 0644, bytes.Text(static_cast<size_t>(5 + table * table * 3), "t")});
  }
  if (version == 1) ToVersionOne(files);
  return files;
}

void PutLittleEndian(std::string& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(word >> (8 * i)));
}

// The head of an ARM zImage: eight no-ops and a branch, then the magic
// number, the start and the end address of the image.
std::string ZImageHead(uint32_t size, const std::string& release) {
  const uint32_t kNop = 0xe1a00000;     // mov r0, r0
  const uint32_t kBranch = 0xea000003;  // b past the header
  std::string head;
  for (int i = 0; i < 8; ++i) PutLittleEndian(head, kNop);
  PutLittleEndian(head, kBranch);
  PutLittleEndian(head, fwpkg::kZImageMagic);
  PutLittleEndian(head, 0);
  PutLittleEndian(head, size);
  return head + "NORV-KERNEL-" + release;
}

// Reads errno, so it must run before another call can change it. It returns false so that callers
// can report and return in one expression.
bool Fail(std::string& error, const std::string& what) {
  error = what + ": " + std::strerror(errno);
  return false;
}

bool WriteExactly(const std::string& path, const std::string& content, unsigned mode,
                  std::string& error) {
  // O_EXCL makes an existing file an error instead of overwriting it. The final mode may lack
  // write permission, as 0444 does, so it is set only after the content is written.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(error, path);
  // fchmod: the bits exactly, whatever the file-creation mask.
  if (!upgrader::io::WriteAll(fd, content.data(), content.size()) || fchmod(fd, mode) != 0) {
    // The message is made before close, which may set errno itself.
    Fail(error, path);
    close(fd);
    return false;
  }
  // close can still report a failed write, so its result counts too.
  return close(fd) == 0 || Fail(error, path);
}

std::vector<SampleDirectory> Directories(int version) {
  std::vector<SampleDirectory> directories(std::begin(kDirectories), std::end(kDirectories));
  if (version == 1) {
    directories.erase(std::remove_if(directories.begin(), directories.end(),
                                     [](const SampleDirectory& directory) {
                                       // An exact match is enough because the table lists no
                                       // directory below this one.
                                       return std::strcmp(directory.path, kGermanDirectory) == 0;
                                     }),
                      directories.end());
  }
  return directories;
}

std::string LinkTarget(const SampleLink& link, int version) {
  bool library = std::strcmp(link.path, "usr/lib/norv/libnorvcfg.so.1") == 0;
  return version == 1 && library ? "libnorvcfg.so.1.1.0" : link.target;
}

bool WriteRootfs(const std::string& root, int version, std::string& error) {
  // An existing root makes mkdir fail, so a tree from an earlier run is not mixed with this one.
  if (mkdir(root.c_str(), 0700) != 0) return Fail(error, root);
  const std::vector<SampleDirectory> directories = Directories(version);
  for (const SampleDirectory& directory : directories) {
    std::string path = root + "/" + directory.path;
    if (mkdir(path.c_str(), 0700) != 0) return Fail(error, path);
  }
  for (const SampleFile& file : Files(version)) {
    if (!WriteExactly(root + "/" + file.path, file.content, file.perm, error)) return false;
  }
  for (const SampleLink& link : kLinks) {
    std::string path = root + "/" + link.path;
    if (symlink(LinkTarget(link, version).c_str(), path.c_str()) != 0) return Fail(error, path);
  }
  // Modes last, so that no directory is closed to the writes above. The root
  // itself is no row of the database, but is left as a root directory is.
  for (const SampleDirectory& directory : directories) {
    std::string path = root + "/" + directory.path;
    // chmod sets the bits exactly, whereas the mode given to mkdir is reduced by the file-creation
    // mask.
    if (chmod(path.c_str(), directory.perm) != 0) return Fail(error, path);
  }
  return chmod(root.c_str(), 0755) == 0 || Fail(error, root);
}

}  // namespace

bool WriteSampleFirmware(const std::string& directory, int version, std::string& error) {
  // The helpers only ask whether the version is 1, so any other number would otherwise produce
  // version 2 content.
  if (version != 1 && version != 2) {
    error = "no sample firmware of version " + std::to_string(version);
    return false;
  }
  if (!WriteRootfs(directory + "/" + kSampleRootfs, version, error)) return false;
  // The kernel and both device trees draw from this one stream, so the seed makes all three images
  // differ between the versions.
  Bytes bytes(version == 1 ? 6 : 7);
  // Neither image is a whole number of 2048-byte flash pages.
  const uint32_t kernelSize = (2u << 20) + 1234;
  const std::string release = version == 1 ? "5.15.60-norv" : kSampleModuleVersion;
  // && keeps the images in order and stops at the first failure, whose message is the one left in
  // error.
  return WriteExactly(directory + "/" + kSampleKernel,
                      bytes.Binary(kernelSize, ZImageHead(kernelSize, release)), 0644, error) &&
         WriteExactly(directory + "/" + kSampleDtbA,
                      bytes.Binary(20000, "\xd0\x0d\xfe\xed kestraA"), 0644, error) &&
         WriteExactly(directory + "/" + kSampleDtbB,
                      bytes.Binary(23000, "\xd0\x0d\xfe\xed kestraB"), 0644, error);
}

}  // namespace norv::upgrade_e2e
