// fwpkg sign: gives a package a signature entry, or a new one.
#include <cstdio>
#include <string>
#include <vector>

#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/firmware_options.h"
#include "fwpkg/package_signer.h"

namespace norv::fwpkg {

namespace {

const char kUsage[] =
    "Usage: fwpkg sign -k PRIVATE [--version N [--allow-downgrade]] [-o OUT] PKG\n"
    "Sign the upgrade package PKG: append a signature entry behind its entries,\n"
    "or replace the one it has. The entry holds a manifest (the SHA-256 of every\n"
    "entry and the outer header's fields) and a signature over it. PKG must\n"
    "verify; the result is written beside OUT (PKG itself unless given), checked\n"
    "as a board with the public key would check it, and renamed into place.\n"
    "\n"
    "  -k, --key PRIVATE   the private key: a PEM file (fwpkg keygen writes one),\n"
    "                      or a URI such as pkcs11:token=...;object=...?pin-value=...\n"
    "                      that an OpenSSL provider or the pkcs11 engine resolves\n"
    "  -o, --output OUT    write the signed package here instead of over PKG\n"
    "      --version N     the firmware version in the manifest, a 64-bit number\n"
    "                      (decimal or 0x-prefixed): a board with a key that\n"
    "                      runs a higher version refuses the package. Without\n"
    "                      it the manifest carries none (its older format, which\n"
    "                      every board with a key reads) and boards take it as 0\n"
    "      --allow-downgrade\n"
    "                      let the package install over a higher version, as a\n"
    "                      deliberate downgrade the board logs (with --version)\n"
    "  -h, --help          show this help and exit\n";

// The all-zero entry ends the table for getopt_long, so the firmware options have to be added
// before it; an option behind it would never be found.
std::vector<struct option> LongOptions() {
  std::vector<struct option> options = {
      {"key", required_argument, nullptr, 'k'},
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
  };
  AddFirmwareLongOptions(&options);
  options.push_back({nullptr, 0, nullptr, 0});
  return options;
}

}  // namespace

// Runs in three stages: parse the options, check that they and the operands fit together, then
// load the key and sign. A usage error thus returns before the key is opened, and nobody is asked
// for a passphrase in vain.
int RunSign(int argc, char** argv) {
  // getopt_long keeps its place in process-wide variables such as optind, which an earlier parse
  // may have moved.
  ResetOptionParsing();
  std::string keySource, output, error;
  FirmwareTerms terms;
  const std::vector<struct option> options = LongOptions();
  for (int c; (c = getopt_long(argc, argv, "k:o:h", options.data(), nullptr)) != -1;) {
    switch (c) {
      case 'k': keySource = optarg; break;
      case 'o': output = optarg; break;
      case 'h': std::fputs(kUsage, stdout); return kExitOk;
      // Codes other than k, o and h go to the shared firmware options. What these do not know
      // either, such as the '?' that getopt_long returns for an unknown option, is reported as an
      // option error.
      default: {
        const OptionResult taken = TakeFirmwareOption(c, optarg, &terms, &error);
        if (taken == OptionResult::kInvalid) return UsageError("sign", error);
        if (taken == OptionResult::kNotMine) return OptionError("sign", argc, argv);
      }
    }
  }
  if (keySource.empty()) return UsageError("sign", "no private key given (--key PRIVATE)");
  // Checked after the loop because the options may come in either order: "--allow-downgrade
  // --version 7" is valid, and --allow-downgrade alone is known to be wrong only at the end.
  if (!CheckFirmwareOptions(terms, &error)) return UsageError("sign", error);
  if (optind >= argc) return UsageError("sign", "no package given");
  if (argc - optind > 1) return UsageError("sign", "more than one package given");
  const std::string path = argv[optind];
  // An empty output means signing in place, so -o with an empty argument acts as if it had not
  // been given.
  if (output.empty()) output = path;

  SigningKey key;
  if (!key.Load(keySource, &error)) return Fail(error);
  SignReport report;
  if (!SignPackageFile(path, output, key, terms, &report, &error)) return Fail(error);
  // signedEntries leaves out the signature entry: a package with two entries reports "2 entries
  // and the signature entry", also when an old signature was replaced.
  std::printf("%s: signed by %s (%s), %zu entries and the signature entry%s, %llu bytes, %s\n", output.c_str(),
              report.fingerprint.c_str(), key.Public().Algorithm(), report.signedEntries,
              report.replaced ? " (replaced)" : "", static_cast<unsigned long long>(report.packageSize),
              FirmwareTermsText(terms).c_str());
  return kExitOk;
}

}  // namespace norv::fwpkg
