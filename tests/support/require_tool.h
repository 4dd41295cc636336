// A test that needs an independent tool (another reader of our files, curl, one of our own
// programs) skips without it on a developer's machine, but fails where CI is set: there the
// set-up script installs every tool, so a missing one is a fault of the set-up, not a reason to
// pass quietly.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#define FOLIVO_REQUIRE_TOOL(present, what)                                                                             \
    do {                                                                                                               \
        if (!(present)) {                                                                                              \
            if (std::getenv("CI")) FAIL() << what << " missing (CI is set: the set-up must install it)";               \
            GTEST_SKIP() << what << " missing";                                                                        \
        }                                                                                                              \
    } while (0)
