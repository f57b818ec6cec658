#pragma once

// Fatal assertions for test coroutines (Task<void>): like ASSERT_*, but they
// end the coroutine with co_return instead of return.
#include <gtest/gtest.h>

#define RD_CO_FATAL_FAILURE_(message) co_return GTEST_MESSAGE_(message, ::testing::TestPartResult::kFatalFailure)
#define CO_ASSERT_TRUE(condition) GTEST_TEST_BOOLEAN_((condition), #condition, false, true, RD_CO_FATAL_FAILURE_)
#define CO_ASSERT_FALSE(condition) GTEST_TEST_BOOLEAN_(!(condition), #condition, true, false, RD_CO_FATAL_FAILURE_)
#define CO_ASSERT_EQ(a, b) GTEST_PRED_FORMAT2_(::testing::internal::EqHelper::Compare, a, b, RD_CO_FATAL_FAILURE_)

// g++ 12 sees asio's aligned coroutine-frame allocation and its matching
// release through different inlined paths in test bodies and warns wrongly.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
