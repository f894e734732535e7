// Where the board keeps the public keys that upgrade packages must be
// signed with. No directory, or an empty one, means no key: packages then
// need no signature.
#ifndef NORV_UPGRADER_TRUSTED_KEY_DIRECTORY_H
#define NORV_UPGRADER_TRUSTED_KEY_DIRECTORY_H

namespace norv::upgrader {

constexpr char kTrustedKeyDirectory[] = "/etc/fwinstall/keys/";

}  // namespace norv::upgrader

#endif
