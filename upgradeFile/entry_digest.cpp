/*
 * Takes SHA-256 digests of entries while they are streamed past. PackageDigests restarts a single
 * EntryDigest for each entry: BeginEntry feeds it the header, Append the data in pieces, and
 * RecordEntry stores the result, so an entry's index is the number recorded before it. Until
 * Enable has been called, these calls do nothing.
 */
#include "upgradeFile/entry_digest.h"

#include <openssl/evp.h>

#include "upgradeFile/package_format.h"
#include "upgradeFile/signature_format.h"

namespace norv::upgradeFile {

EntryDigest::EntryDigest(bool on) : context_(on ? EVP_MD_CTX_new() : nullptr) { Restart(); }

EntryDigest::~EntryDigest() { EVP_MD_CTX_free(context_); }

void EntryDigest::Restart() {
  if (context_) EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
}

void EntryDigest::Append(const unsigned char* data, size_t count) {
  if (context_) EVP_DigestUpdate(context_, data, count);
}

// Ends the digest: Restart must come before the next Append.
Sha256 EntryDigest::Finish() {
  Sha256 digest{};
  if (context_) EVP_DigestFinal_ex(context_, digest.data(), nullptr);
  return digest;
}

void PackageDigests::Enable() {
  if (enabled_) return;
  enabled_ = true;
  current_ = std::make_unique<EntryDigest>(true);
}

// Leaves enabled_ and the digest context alone, so another pass can follow at once.
void PackageDigests::Clear() {
  outerHeader_.clear();
  entries_.clear();
  signatureData_.clear();
  signatureTooLarge_ = false;
  capturing_ = false;
}

void PackageDigests::KeepOuterHeader(const unsigned char* header) {
  if (enabled_) outerHeader_.assign(reinterpret_cast<const char*>(header), format::kHeaderSize);
}

void PackageDigests::BeginEntry(const unsigned char* header) {
  if (!enabled_) return;
  current_->Restart();
  current_->Append(header, format::kDigestedBytes);
  capturing_ = IsSignatureEntryHeader(header);
  if (capturing_) {
    signatureData_.clear();
    signatureTooLarge_ = false;
  }
}

void PackageDigests::Append(const unsigned char* data, size_t count) {
  if (!enabled_) return;
  current_->Append(data, count);
  if (!capturing_ || signatureTooLarge_) return;
  // Tested before appending, so the copy never outgrows the limit. Once it would, the copy is
  // dropped and later pieces are only digested.
  if (signatureData_.size() + count > kLargestSignatureEntry) {
    signatureTooLarge_ = true;
    signatureData_.clear();
    return;
  }
  signatureData_.append(reinterpret_cast<const char*>(data), count);
}

void PackageDigests::RecordEntry() {
  if (enabled_) entries_.push_back(current_->Finish());
}

bool PackageDigests::Holds(size_t index, const Sha256& digest) const {
  return index < entries_.size() && entries_[index] == digest;
}

}  // namespace norv::upgradeFile
