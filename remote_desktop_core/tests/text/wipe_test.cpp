/*
 * Checks that wipe zeroes a string's whole allocated buffer, not only its current contents, and
 * leaves the string empty on the same buffer. It also checks that WipeOnExit does the same when
 * its scope ends through an exception.
 */
#include "text/wipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace {

using remote_desktop_core::text::wipe;
using remote_desktop_core::text::WipeOnExit;

// True when each of the n bytes is zero; vacuously true for n of 0.
bool all_zero(const char* bytes, std::size_t n) { return std::all_of(bytes, bytes + n, [](char c) { return c == 0; }); }

// A short text moved away keeps its bytes in its own buffer; a long one
// leaves bytes past the current end after a shrink: both are wiped.
TEST(Wipe, ClearsEveryByteOfTheBuffer) {
    const struct {
        const char* name;
        std::string (*make)();
    } cases[] = {
        {"short text moved away", [] {
             std::string text = "secret1";
             std::string moved = std::move(text);
             return text;
         }},
        {"long text shrunk", [] {
             std::string text(100, 'p');
             text.resize(3);
             return text;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.make();
        const char* buffer = text.data();
        // Capacity is read before wipe, so the check covers bytes past size() as well.
        const std::size_t capacity = text.capacity();
        // Guards the test itself: if the buffer were already all zero, the later check would prove
        // nothing.
        ASSERT_FALSE(all_zero(buffer, capacity));
        wipe(text);
        EXPECT_TRUE(text.empty());
        // wipe must not reallocate. Otherwise buffer would point at memory the string no longer
        // owns.
        EXPECT_EQ(text.data(), buffer);
        EXPECT_TRUE(all_zero(buffer, capacity));
    }
}

TEST(Wipe, OnExitWipesOnEveryWayOut) {
    std::string password = "secret1";
    const char* buffer = password.data();
    try {
        const WipeOnExit guard(password);
        // Leaving the block by an exception must still run the guard's destructor.
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(password.empty());
    EXPECT_TRUE(all_zero(buffer, password.capacity()));
}

}  // namespace
