// The board simulator needs namespaces and mounts: a case that runs it is
// skipped unless the test runs as root.
#ifndef E2E_SUPPORT_REQUIRE_ROOT_H
#define E2E_SUPPORT_REQUIRE_ROOT_H

#include <unistd.h>

#include <gtest/gtest.h>

#define E2E_REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "the board simulator needs root"

#endif
