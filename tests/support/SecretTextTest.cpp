// The secret text: handed over without copies, wiped in its whole buffer, never printed.
#include <gtest/gtest.h>

#include <sstream>

#include "support/SecretText.hpp"

using mivora::support::SecretText;

namespace {

// Stops at the first byte that is not NUL; an empty range counts as zeroed.
bool zeroed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] != '\0') return false;
    return true;
}

TEST(SecretText, aMoveHandsTheBufferOverAndAWipeClearsIt) {
    SecretText pin(std::string_view("4815"));
    // Taken before the moves, so that the later comparisons are of addresses: equal text in
    // another buffer would fail them.
    const char* buffer = pin.view().data();
    SecretText moved(std::move(pin));
    EXPECT_TRUE(pin.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
    EXPECT_EQ(moved.view().data(), buffer);
    SecretText assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view().data(), buffer);
    EXPECT_EQ(assigned, "4815");
    EXPECT_EQ(assigned.copy(), assigned);

    assigned.wipe();
    EXPECT_TRUE(assigned.empty());
    // The old pointer shows the four bytes of "4815" themselves: empty() alone would also hold if
    // just the length had been reset.
    EXPECT_TRUE(zeroed(buffer, 4));
}

TEST(SecretText, takingAStringOverWipesItsWholeBuffer) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {{"short (in the string itself)", "4815"},
                 {"long (on the heap)", std::string(40, '7')}};
    for (auto& c : cases) {
        const auto expected = c.text;
        const char* buffer = c.text.data();
        // Read before the move, like the pointer. The capacity can reach past the text, so an
        // unused tail of the buffer is checked too.
        const auto capacity = c.text.capacity();
        SecretText pin(std::move(c.text));
        EXPECT_EQ(pin, expected) << c.name;
        EXPECT_TRUE(c.text.empty()) << c.name;  // NOLINT(bugprone-use-after-move)
        // pin still holds the text here, so had it adopted the string's heap buffer, forty sevens
        // would stand in it instead of NULs.
        EXPECT_TRUE(zeroed(buffer, capacity)) << c.name;
    }
}

TEST(SecretText, isPrintedAsStars) {
    std::ostringstream out;
    out << SecretText(std::string_view("4815"));
    EXPECT_EQ(out.str(), "****");
    // One character prints as the same four stars as four do, so the length stays hidden. The
    // parentheses are GoogleTest's, around an optional's value.
    EXPECT_EQ(testing::PrintToString(std::optional<SecretText>(SecretText(std::string_view("1")))),
              "(****)");
}

}  // namespace
