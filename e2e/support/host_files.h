// A scratch directory on the host, made with a unique name and deleted with
// everything in it when the object goes away.
#ifndef E2E_SUPPORT_HOST_TEMP_DIR_H
#define E2E_SUPPORT_HOST_TEMP_DIR_H

#include <string>

namespace norv::e2e {

class HostTempDir {
 public:
  // Under $TMPDIR, or /tmp when it is unset. When the directory cannot be
  // made the test program stops at once.
  explicit HostTempDir(const std::string& stem = "e2e");
  ~HostTempDir();
  HostTempDir(const HostTempDir&) = delete;
  HostTempDir& operator=(const HostTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Helpers for files on the host.
bool WriteHostFile(const std::string& path, const std::string& content, unsigned mode = 0644);
bool ReadHostFile(const std::string& path, std::string* content);

}  // namespace norv::e2e

#endif
