// The SHA-256 of an entry (its header bytes 0 to 111 followed by its data),
// taken beside its MD5 when a package's signature is to be checked. Off, it
// costs a test per call and computes nothing.
#ifndef NORV_UPGRADEFILE_ENTRY_DIGEST_H
#define NORV_UPGRADEFILE_ENTRY_DIGEST_H

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace norv::upgradeFile {

using Sha256 = std::array<unsigned char, 32>;

class EntryDigest {
 public:
  explicit EntryDigest(bool on);
  ~EntryDigest();
  EntryDigest(const EntryDigest&) = delete;
  EntryDigest& operator=(const EntryDigest&) = delete;

  bool On() const { return context_ != nullptr; }
  // Starts again with nothing digested.
  void Restart();
  void Append(const unsigned char* data, size_t count);
  // All zero when off.
  Sha256 Finish();

 private:
  EVP_MD_CTX* context_;
};

// What the signature check takes from the reader's one pass: the outer
// header, the SHA-256 of every accepted entry, and the data of the latest
// signature entry (kept up to kLargestSignatureEntry bytes).
class PackageDigests {
 public:
  void Enable();
  bool Enabled() const { return enabled_; }
  // Forgets what an earlier pass kept.
  void Clear();

  void KeepOuterHeader(const unsigned char* header);
  // One entry: started with its 128-byte header, fed its data, and
  // recorded once it has verified.
  void BeginEntry(const unsigned char* header);
  void Append(const unsigned char* data, size_t count);
  void RecordEntry();

  // Whether entry `index` was recorded with `digest`.
  bool Holds(size_t index, const Sha256& digest) const;
  // The check of an extraction: true when off, else Holds.
  bool Matches(size_t index, const Sha256& digest) const { return !enabled_ || Holds(index, digest); }

  const std::string& OuterHeader() const { return outerHeader_; }
  const std::vector<Sha256>& Entries() const { return entries_; }
  const std::string& SignatureData() const { return signatureData_; }
  bool SignatureTooLarge() const { return signatureTooLarge_; }

 private:
  bool enabled_ = false;
  std::unique_ptr<EntryDigest> current_;
  bool capturing_ = false;
  std::string outerHeader_;
  std::vector<Sha256> entries_;
  std::string signatureData_;
  bool signatureTooLarge_ = false;
};

}  // namespace norv::upgradeFile

#endif
