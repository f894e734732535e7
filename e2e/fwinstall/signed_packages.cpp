#include "e2e/fwinstall/signed_packages.h"

#include <utility>

#include <gtest/gtest.h>

#include "boardsim/fs_util.h"
#include "e2e/fwinstall/fwinstall_fixture.h"
#include "e2e/support/programs.h"
#include "upgradeFile/trusted_keys.h"
#include "utils/path_names.h"

namespace norv::e2e::fwinstall_test {

namespace {

std::string ScratchPath(const std::string& name) {
  static const std::string directory = upgrader::paths::DirectoryOf(HostFile("scratch-probe", ""));
  return directory + "/" + name;
}

}  // namespace

std::string KeyFile(const std::string& name, const char* extension) {
  static const bool made = [] {
    for (const auto& [name, type] : {std::pair<const char*, const char*>{"release", "ed25519"},
                                     {"other", "ed25519"},
                                     {"token", "ecdsa-p256"}}) {
      std::string output;
      EXPECT_EQ(RunHostProgram({FwpkgProgram(), "keygen", "-t", type, ScratchPath(name)}, &output), 0) << output;
    }
    return true;
  }();
  (void)made;
  return ScratchPath(name + extension);
}

std::string PublicKeyText(const std::string& name) {
  std::string text;
  EXPECT_TRUE(boardsim::ReadFile(KeyFile(name, ".pub"), text));
  return text;
}

std::string Fingerprint(const std::string& name) {
  upgradeFile::TrustedKeys keys;
  EXPECT_TRUE(keys.LoadFile(KeyFile(name, ".pub")));
  return keys.Keys().empty() ? "" : keys.Keys()[0].Fingerprint();
}

std::string Signed(const std::string& package, const std::string& keyName, const std::vector<std::string>& options) {
  const std::string path = HostFile("to-sign-" + keyName, package);
  std::string output, bytes;
  std::vector<std::string> sign = {FwpkgProgram(), "sign", "-k", KeyFile(keyName, ".key")};
  sign.insert(sign.end(), options.begin(), options.end());
  sign.push_back(path);
  EXPECT_EQ(RunHostProgram(sign, &output), 0) << output;
  EXPECT_TRUE(boardsim::ReadFile(path, bytes));
  return bytes;
}

}  // namespace norv::e2e::fwinstall_test
