// Range views and algorithms: splitting with and without escapes and
// separators, composition through the pipe, ownership of temporaries.
#include "ranges.hh"
#include "string.hh"
#include "vector.hh"

#include <gtest/gtest.h>

#include <list>

using namespace Jexmire;

namespace
{

Vector<String> pieces(auto&& view)
{
    Vector<String> result;
    for (StringView piece : view) result.push_back(piece.str());
    return result;
}

// Thrown by static_gather when the number of elements is wrong, built from one count.
struct count_error
{
    size_t count;
};

} // namespace

TEST(Ranges, Split)
{
    struct Case
    {
        StringView text;
        Vector<String> expected;
    };
    // Separators stand between pieces: one at the end leaves an empty last piece, a lone one gives
    // two empty pieces, and an empty text gives none.
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}}, {"a,", {"a", ""}}, {",", {"", ""}}, {"", {}}, {"abc", {"abc"}},
    };
    for (auto& c : cases)
        EXPECT_EQ(pieces(c.text | split<StringView>(',')), c.expected) << (int)c.text.length();
}

TEST(Ranges, SplitAfter)
{
    // The separator stays at the end of its piece, so unlike with split a final one adds no empty
    // piece.
    EXPECT_EQ(pieces("x\ny\n"_sv | split_after<StringView>('\n')), (Vector<String>{"x\n", "y\n"}));
    EXPECT_EQ(pieces("x\ny"_sv | split_after<StringView>('\n')), (Vector<String>{"x\n", "y"}));
    EXPECT_EQ(pieces("\n"_sv | split_after<StringView>('\n')), (Vector<String>{"\n"}));
    EXPECT_EQ(pieces(""_sv | split_after<StringView>('\n')), (Vector<String>{}));
}

TEST(Ranges, SplitWithEscape)
{
    // The escape stays in the piece. Backslashes pair up: after one or three the comma is escaped
    // and does not split, after two it does. A lone one ending the text is kept as a piece.
    EXPECT_EQ(pieces("a\\,b,c"_sv | split<StringView>(',', '\\')), (Vector<String>{"a\\,b", "c"}));
    EXPECT_EQ(pieces("a\\\\,b"_sv | split<StringView>(',', '\\')), (Vector<String>{"a\\\\", "b"}));
    EXPECT_EQ(pieces("a\\\\\\,b"_sv | split<StringView>(',', '\\')), (Vector<String>{"a\\\\\\,b"}));
    EXPECT_EQ(pieces("\\"_sv | split<StringView>(',', '\\')), (Vector<String>{"\\"}));
}

TEST(Ranges, SplitIntoIteratorPairs)
{
    const String text = "ab:c";
    Vector<size_t> lengths;
    // Without a type argument a piece is a pair of iterators into text: length 2 for ab, 1 for c.
    for (auto [begin, end] : text | split(':')) lengths.push_back(end - begin);
    EXPECT_EQ(lengths, (Vector<size_t>{2, 1}));
}

TEST(Ranges, ReverseSkipAndFind)
{
    const String text = "abcd";
    auto view = text | reverse() | skip(2);
    Vector<char> chars(view.begin(), view.end());
    EXPECT_EQ(chars, (Vector<char>{'b', 'a'}));
    EXPECT_EQ(find(view, 'z'), view.end());
    EXPECT_EQ(*find(view, 'a'), 'a');
    EXPECT_TRUE(contains(view, 'b'));
    EXPECT_FALSE(contains(view, 'c'));
}

TEST(Ranges, FilterTransformEnumerate)
{
    Vector<int> numbers{1, 2, 3, 4, 5, 6};
    auto odd_tens = numbers | filter([](int i) { return i % 2; }) |
                    transform([](int i) { return i * 10; }) | gather<Vector<int>>();
    EXPECT_EQ(odd_tens, (Vector<int>{10, 30, 50}));

    auto none = numbers | filter([](int) { return false; });
    // begin() has to run past the rejected elements to the end, or an empty result would not look
    // empty.
    EXPECT_EQ(none.begin(), none.end());

    Vector<std::pair<size_t, int>> indexed;
    // Counting starts at the view's first element, so 5, at index 4 of the vector, gets 0.
    for (auto [index, element] : numbers | skip(4) | enumerate())
        indexed.emplace_back(index, element);
    EXPECT_EQ(indexed, (Vector<std::pair<size_t, int>>{{0, 5}, {1, 6}}));

    // Elements are referenced, not copied.
    for (auto item : numbers | enumerate()) item.element += 1;
    EXPECT_EQ(numbers.front(), 2);
}

TEST(Ranges, TransformIsRandomAccessOverVectors)
{
    struct Named
    {
        String name;
        int value;
    };
    Vector<Named> items{{"a", 1}, {"b", 2}, {"c", 3}};
    auto values = items | transform(&Named::value);
    EXPECT_EQ(std::distance(values.begin(), values.end()), 3);
    EXPECT_EQ(values.begin()[2], 3);
    auto it = values.end();
    --it;
    EXPECT_EQ(*(it - 1), 2);
    EXPECT_EQ(values.end() - values.begin(), 3);

    std::list<int> list{1, 2};
    auto listed = list | transform([](int i) { return i + 1; });
    // Over a list the view's iterators count as forward ones, so the arithmetic above cannot be
    // relied on there.
    static_assert(std::is_same_v<std::iterator_traits<decltype(listed.begin())>::iterator_category,
                                 std::forward_iterator_tag>);
    EXPECT_EQ(*listed.begin(), 2);
}

TEST(Ranges, ViewsOwnTemporaries)
{
    // The vector is a temporary that ends with this statement, so the view must hold it for
    // accumulate to read it below. The lengths 3 and 3 make 6.
    auto view =
        Vector<String>{"one", "two"} | transform([](const String& s) { return s.length(); });
    EXPECT_EQ(accumulate(view, ByteCount{0}, std::plus<>{}), 6);

    auto lines = String{"first line\nsecond line\n"} | split_after<StringView>('\n') |
                 transform([](StringView line) { return line.length(); }) |
                 gather<Vector<ByteCount>>();
    EXPECT_EQ(lines, (Vector<ByteCount>{11, 12}));
}

TEST(Ranges, FlattenAndConcatenate)
{
    // Empty inner vectors at the front, in the middle and at the end have to be stepped over.
    Vector<Vector<int>> nested{{}, {1, 2}, {}, {3}, {}};
    EXPECT_EQ(nested | flatten() | gather<Vector<int>>(), (Vector<int>{1, 2, 3}));
    Vector<Vector<int>> empties{{}, {}};
    auto flat = empties | flatten();
    EXPECT_EQ(flat.begin(), flat.end());

    Vector<int> first{1, 2};
    EXPECT_EQ(concatenated(first, Vector<int>{3}) | gather<Vector<int>>(), (Vector<int>{1, 2, 3}));
    // With an empty first range, iteration has to start in the second at once.
    EXPECT_EQ(concatenated(Vector<int>{}, first) | gather<Vector<int>>(), first);
}

TEST(Ranges, Algorithms)
{
    Vector<char> chars{'p', 'q', 'r'};
    // The last element fills the gap, so order is not kept: p, q, r becomes r, q. Erasing an
    // absent value changes nothing.
    unordered_erase(chars, 'p');
    EXPECT_EQ(chars, (Vector<char>{'r', 'q'}));
    unordered_erase(chars, 'x');
    EXPECT_EQ(chars, (Vector<char>{'r', 'q'}));
    unordered_erase(chars, 'q');
    EXPECT_EQ(chars, (Vector<char>{'r'}));

    Vector<int> numbers{3, 8, 1, 9, 4};
    EXPECT_TRUE(all_of(numbers, [](int i) { return i > 0; }));
    EXPECT_TRUE(any_of(numbers, [](int i) { return i == 9; }));
    EXPECT_EQ(*find_if(numbers, [](int i) { return i > 5; }), 8);
    // remove_if moves the kept 8 and 4 to the front and returns where they end; erase cuts off the
    // rest.
    numbers.erase(remove_if(numbers, [](int i) { return i % 2; }), numbers.end());
    EXPECT_EQ(numbers, (Vector<int>{8, 4}));
}

TEST(Ranges, ForNBest)
{
    Vector<int> numbers{5, 1, 9, 3, 7};
    Vector<int> seen;
    for_n_best(numbers, 3, std::less<>{}, [&](int i) { seen.push_back(i); });
    EXPECT_EQ(seen, (Vector<int>{9, 7, 5}));

    seen.clear();
    // The reversed comparison puts the smallest first, and asking for more than there are yields
    // the five elements once.
    for_n_best(numbers, 10, std::greater<>{}, [&](int i) { seen.push_back(i); });
    EXPECT_EQ(seen, (Vector<int>{1, 3, 5, 7, 9}));
}

TEST(Ranges, StaticGather)
{
    // With true the number of elements has to match exactly. The error carries 2 when a third
    // element turns up and 0 when there is just one.
    auto two = "1,2"_sv | split<StringView>(',') | static_gather<count_error, 2, true>();
    EXPECT_EQ(two[0], "1");
    EXPECT_EQ(two[1], "2");

    try
    {
        (void)("1,2,3"_sv | split<StringView>(',') | static_gather<count_error, 2, true>());
        FAIL() << "too many elements accepted";
    }
    catch (count_error& error)
    {
        EXPECT_EQ(error.count, 2u);
    }
    try
    {
        (void)("1"_sv | split<StringView>(',') | static_gather<count_error, 2, true>());
        FAIL() << "too few elements accepted";
    }
    catch (count_error& error)
    {
        EXPECT_EQ(error.count, 0u);
    }
    // Without the last argument, elements after the second are ignored.
    auto first_two = "1,2,3"_sv | split<StringView>(',') | static_gather<count_error, 2>();
    EXPECT_EQ(first_two[1], "2");
}

TEST(Ranges, ForNBestCountsOnlyAcceptedElementsWhenTheCallbackAnswers)
{
    Vector<int> numbers{5, 1, 9, 9, 3, 7};
    Vector<int> seen;
    for_n_best(numbers, 2, std::less<>{}, [&](int i) {
        // A refused element does not use up the count of 2: the first 9 is accepted, the second is
        // refused as a repeat though still recorded, and 7 is the second accepted, so 5 is not
        // reached.
        const bool accept = seen.empty() or seen.back() != i;
        seen.push_back(i);
        return accept;
    });
    EXPECT_EQ(seen, (Vector<int>{9, 9, 7}));
}
