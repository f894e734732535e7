// Confinement for fuzz targets that touch the filesystem: the inputs name
// paths, and none of them may reach the machine the fuzzer runs on.
#ifndef NORV_FUZZ_CONFINE_H
#define NORV_FUZZ_CONFINE_H

#include <string>

namespace norv::fuzz {

// Moves the process into a mount namespace of its own whose root is a fresh
// tmpfs holding only /dev/null, /dev/zero, /dev/urandom, a /proc (which the
// sanitizers read) and, at its own path, the working directory (where the
// fuzzer writes its corpus and its findings). The working directory stays
// the current one. Nothing the process does afterwards changes a file of
// the host outside the working directory. Needs root. Call it once, before
// the first input is handled and after every input file has been read.
bool ConfineToScratchRoot(std::string* err);

// ConfineToScratchRoot once per process; aborts with a message when it
// fails, so that a target never runs unconfined.
void ConfineOrAbort();

// Removes everything below `directory` (not following links, not crossing
// into other mounts) and leaves the directory itself; for resetting a
// scratch tree between inputs.
bool EmptyDirectory(const std::string& directory, std::string* err);

}  // namespace norv::fuzz

#endif
