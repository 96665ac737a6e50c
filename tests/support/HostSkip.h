#pragma once

// A test that cannot run on this kind of host says so with
// QPK_SKIP_ON_HOST("why"): the test program then ends with kHostSkipStatus
// (CTest's SKIP_RETURN_CODE), and the run lists the test by name as skipped.
// Any other skip, a suite set-up that failed or GTEST_SKIP() among them, fails
// the program (tests/support/TestMain.cpp).

#include <gtest/gtest.h>

namespace qpk::testing_support {

// The status of a test program whose only departures were host skips.
constexpr int kHostSkipStatus = 77;

// The start of a host skip's message.
constexpr const char* kHostSkipMark = "cannot run on this host: ";

}  // namespace qpk::testing_support

#define QPK_SKIP_ON_HOST(why) GTEST_SKIP() << ::qpk::testing_support::kHostSkipMark << (why)
