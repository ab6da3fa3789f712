/*
 * Checks that RemoveRepInSlice keeps the first copy of each text in input order, counts an empty
 * string as a value and tells letter case apart.
 */
#include "util/util.h"

#include <gtest/gtest.h>

namespace rowferry::util {
namespace {

TEST(RemoveRepInSliceTest, KeepsTheFirstOccurrenceOfEachText) {
    struct Case {
        std::vector<std::string> in, out;
    };
    const Case cases[] = {
        {{}, {}},
        {{"a"}, {"a"}},
        {{"b", "a", "b", "", "c", "", "a"}, {"b", "a", "", "c"}},
        {{"A", "a"}, {"A", "a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(RemoveRepInSlice(c.in), c.out);
}

}  // namespace
}  // namespace rowferry::util
