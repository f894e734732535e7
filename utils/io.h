// Writing a whole buffer to a file descriptor.
#ifndef NORV_UPGRADER_UTILS_IO_H
#define NORV_UPGRADER_UTILS_IO_H

#include <cstddef>

namespace norv::upgrader::io {

// Writes all `count` bytes, repeating short and interrupted writes. On
// failure returns false with errno telling why.
bool WriteAll(int fd, const void* data, size_t count);

}  // namespace norv::upgrader::io

#endif
