// Digests put right after a package's bytes were changed on purpose: for
// tests and fuzzing that want a changed package to pass the MD5 checks, as
// a forger's package would.
#ifndef NORV_FWPKG_PACKAGE_DIGESTS_H
#define NORV_FWPKG_PACKAGE_DIGESTS_H

#include <cstddef>
#include <string>

namespace norv::fwpkg {

// Recomputes the outer header's digest and those of the entries, as far as
// the bytes and the outer header's total data length reach.
void MendDigests(unsigned char* data, size_t size);
void MendDigests(std::string* package);

}  // namespace norv::fwpkg

#endif
