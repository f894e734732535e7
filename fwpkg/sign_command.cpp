// fwpkg sign: gives a package a signature entry, or a new one.
#include <cstdio>
#include <string>

#include "fwpkg/cli_support.h"
#include "fwpkg/command.h"
#include "fwpkg/package_signer.h"

namespace norv::fwpkg {

namespace {

const char kUsage[] =
    "Usage: fwpkg sign -k PRIVATE [-o OUT] PKG\n"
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
    "  -h, --help          show this help and exit\n";

// Each long option returns the letter of its short form, so one switch serves both, and the row of
// zeros ends the table.
const struct option kOptions[] = {
    {"key", required_argument, nullptr, 'k'},
    {"output", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

// Parses the options, loads the key and hands the work to SignPackageFile, which fills in the
// report for the summary line. The key is loaded first, so a bad key ends the command before the
// package is signed.
int RunSign(int argc, char** argv) {
  ResetOptionParsing();
  std::string keySource, output;
  // A repeated -k or -o overrides the earlier one, and -h returns at once, whatever follows it.
  for (int c; (c = getopt_long(argc, argv, "k:o:h", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 'k': keySource = optarg; break;
      case 'o': output = optarg; break;
      case 'h': std::fputs(kUsage, stdout); return kExitOk;
      default: return OptionError("sign", argc, argv);
    }
  }
  // An empty argument to -k counts as no key at all.
  if (keySource.empty()) return UsageError("sign", "no private key given (--key PRIVATE)");
  // After the loop optind is the index of the first argument that is not an option; exactly one
  // must remain. For "sign -k key.pem a.pkg", argc is 4 and optind 3, which leaves a.pkg.
  if (optind >= argc) return UsageError("sign", "no package given");
  if (argc - optind > 1) return UsageError("sign", "more than one package given");
  const std::string path = argv[optind];
  // Without -o, input and output are the same path, so the signed package replaces PKG.
  if (output.empty()) output = path;

  SigningKey key;
  std::string error;
  if (!key.Load(keySource, &error)) return Fail(error);
  SignReport report;
  if (!SignPackageFile(path, output, key, &report, &error)) return Fail(error);
  std::printf("%s: signed by %s (%s), %zu entries and the signature entry%s, %llu bytes\n", output.c_str(),
              report.fingerprint.c_str(), key.Public().Algorithm(), report.signedEntries,
              report.replaced ? " (replaced)" : "", static_cast<unsigned long long>(report.packageSize));
  return kExitOk;
}

}  // namespace norv::fwpkg
