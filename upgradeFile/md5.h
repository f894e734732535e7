// MD5 message digest (RFC 1321), computed incrementally over a state record
// that the caller owns.
#ifndef NORV_UPGRADEFILE_MD5_H
#define NORV_UPGRADEFILE_MD5_H

#include <cstdint>

struct md5_digest_state {
  uint32_t bit_count[2];  // message length in bits, low word first
  uint32_t chain[4];      // A, B, C, D
  unsigned char block[64];
};

void md5_init(md5_digest_state* state);
void md5_append(md5_digest_state* state, const unsigned char* data, int length);
void md5_finish(md5_digest_state* state, unsigned char digest[16]);

#endif
