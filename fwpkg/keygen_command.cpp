// fwpkg keygen: a new signing key pair, NAME.key (private, mode 0600) and
// NAME.pub (public, for the board's key directory).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fwpkg/atomic_output.h"
#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/signing_key.h"
#include "upgradeFile/board_contract.h"
#include "utils/io.h"

namespace norv::fwpkg {

namespace {

// This is a printf format: its one %s takes the key directory, so a literal percent sign added
// here must be doubled.
const char kUsage[] =
    "Usage: fwpkg keygen [-t TYPE] NAME\n"
    "Write a new key pair for signing packages: the private key NAME.key\n"
    "(PEM, PKCS#8, not encrypted, mode 0600) and the public key NAME.pub (PEM),\n"
    "which goes into the board's %s. Existing files are never\n"
    "replaced.\n"
    "\n"
    "  -t, --type TYPE   ed25519 (the default) or ecdsa-p256\n"
    "  -h, --help        show this help and exit\n";

// The long options return the same letters as the short ones, so one switch serves both. The zero
// row ends the table for getopt_long.
const struct option kOptions[] = {
    {"type", required_argument, nullptr, 't'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

bool Exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing too.
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

bool WriteAndSync(int fd, const std::string& text) {
  return upgrader::io::WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
}

// Written under a temporary name that mkostemp creates with mode 0600 and
// linked to `path`, which it never replaces: the key is never readable by
// others, and never seen half-written.
bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  // The temporary file sits beside the final one because link cannot cross filesystems. mkostemp
  // overwrites the six X's in place.
  std::string temporary = path + ".tmp.XXXXXX";
  int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": cannot create: " + strerror(errno);
    return false;
  }
  bool ok = WriteAndSync(fd, text);
  // close runs even after a failed write, so the descriptor is not leaked, and its own failure
  // counts as a write error.
  if (close(fd) != 0) ok = false;
  if (!ok) *error = path + ": cannot write: " + strerror(errno);
  // link fails if the name is taken, where rename would replace it. This also covers a file that
  // appeared after RunKeygen looked.
  if (ok && link(temporary.c_str(), path.c_str()) != 0) {
    *error = path + ": cannot create: " + strerror(errno);
    ok = false;
  }
  // Needed on success as well: the key then has two names, and only the temporary one goes.
  unlink(temporary.c_str());
  return ok;
}

bool WritePublicFile(const std::string& path, const std::string& text, std::string* error) {
  AtomicOutput output;
  if (!output.Open(path, error)) return false;
  if (!upgrader::io::WriteAll(output.Fd(), text.data(), text.size())) {
    *error = path + ": cannot write: " + strerror(errno);
    return false;
  }
  return output.Commit(error);
}

}  // namespace

int RunKeygen(int argc, char** argv) {
  ResetOptionParsing();
  std::string type = kDefaultKeyAlgorithm;
  for (int c; (c = getopt_long(argc, argv, "t:h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 't': type = optarg; break;
      case 'h': std::printf(kUsage, upgradeFile::kTrustedKeyDirectory); return kExitOk;
      default: return OptionError("keygen", argc, argv);
    }
  }
  // getopt_long moves the options to the front, so the names start at optind. For "keygen -t
  // ecdsa-p256 board", argc is 4 and optind is 3, which leaves one name.
  if (optind >= argc) return UsageError("keygen", "no key name given");
  if (argc - optind > 1) return UsageError("keygen", "more than one key name given");
  const std::string name = argv[optind];
  const std::string privatePath = name + ".key", publicPath = name + ".pub";
  // Both names are checked before anything is written, so an old NAME.pub stops the run before a
  // new NAME.key exists.
  for (const std::string& path : {privatePath, publicPath}) {
    if (Exists(path)) return Fail(path + ": exists; not replacing it");
  }

  SigningKey key;
  std::string error, privatePem, publicPem;
  // The type comes straight from the command line, so a failure here is reported as a usage error.
  if (!key.Generate(type, &error)) return UsageError("keygen", error);
  // Both texts are ready in memory before the first file is created, so an encoding failure leaves
  // nothing on disk.
  if (!key.PrivatePem(&privatePem, &error) || !key.PublicPem(&publicPem, &error)) return Fail(error);
  if (!WritePrivateFile(privatePath, privatePem, &error)) return Fail(error);
  if (!WritePublicFile(publicPath, publicPem, &error)) {
    // A private key without its public half would also make the next run with this name refuse to
    // start.
    unlink(privatePath.c_str());
    return Fail(error);
  }
  std::printf("%s: private key, %s\n%s: public key %s\n", privatePath.c_str(), type.c_str(), publicPath.c_str(),
              key.Public().Fingerprint().c_str());
  return kExitOk;
}

}  // namespace norv::fwpkg
