// Strings and string views: the inline/heap/non-owning layouts and their
// growth, copies and moves, appending a string to itself, sub-strings by bytes,
// code points and columns, ordering, and zero-terminated views.
#include "string.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <random>
#include <string>

using namespace Jexmire;

namespace
{

// Returns a copy, a snapshot to compare with later. The counters cover the whole String domain, so
// tests check differences from a snapshot and not absolute values.
MemoryStats string_stats()
{
    return memory_stats[(size_t)MemoryDomain::String];
}

// Comparing through std::string keeps the check independent of the operators of String under test.
std::string bytes_of(StringView view)
{
    return std::string(view.data(), (size_t)(int)view.length());
}

// Meant for strings that own their bytes: the byte after a viewed range belongs to the viewed
// storage.
void expect_terminated(const String& str)
{
    EXPECT_EQ(str.c_str()[(int)str.length()], '\0');
}

// Appending byte by byte makes the capacity follow the growth rule: 24 to 46 bytes give a capacity
// of 46, 47 to 92 give 92. Tests rely on this spare room.
String long_text(int length, char base = 'a')
{
    String result;
    for (int i = 0; i < length; ++i) result.push_back((char)(base + i % 26));
    return result;
}

} // namespace

TEST(String, InlineUpTo23Bytes)
{
    static_assert(sizeof(String) == 24);
    static_assert(sizeof(StringView) == 16);
    const MemoryStats before = string_stats();
    String str = "abcdefghijklmnopqrstuvw";
    EXPECT_EQ(str.length(), 23);
    EXPECT_EQ(str.capacity(), 23);
    // The shared last byte (remaining size 0) is the terminator.
    expect_terminated(str);
    // The address shows that the text lies inside the object itself, whose 24th byte ends it.
    EXPECT_EQ(reinterpret_cast<const char*>(&str) + 23, str.c_str() + 23);
    EXPECT_EQ(string_stats().allocation_count, before.allocation_count);

    str.push_back('x');
    // The 24th character no longer fits inline, so the capacity doubles from 23 to 46.
    EXPECT_EQ(str.capacity(), 46);
    EXPECT_EQ(str, "abcdefghijklmnopqrstuvwx");
    expect_terminated(str);
    // The block is one byte larger than the capacity, for the terminator.
    EXPECT_EQ(string_stats().allocated_bytes, before.allocated_bytes + 47);
    EXPECT_EQ(string_stats().allocation_count, before.allocation_count + 1);

    String empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(String::ms_empty.length(), 0);
}

TEST(String, GrowthRule)
{
    // A non-owning string grows to exactly what is asked: a way to get a
    // capacity of 100.
    const String source = long_text(200);
    String str = String::no_copy(StringView{source}.substr(ByteCount{0}, ByteCount{50}));
    // Growth takes the larger of twice the old capacity and the size needed. A non-owning string
    // has capacity 0, so the request wins.
    str.reserve(100);
    ASSERT_EQ(str.capacity(), 100);
    EXPECT_EQ(str.length(), 50);
    String copy_of_100 = str;
    str.append(source.data(), 100);
    // 50 + 100 = 150 bytes are needed, but twice 100 is more.
    EXPECT_EQ(str.capacity(), 200);
    copy_of_100.reserve(100);
    // The copy was made while `str` held 50 bytes, so its capacity was 50, and both doubling and
    // the request give 100.
    ASSERT_EQ(copy_of_100.capacity(), 50 > 23 ? 100 : 0)
        << "copy keeps exact capacity, grows by rule";

    String wide = String::no_copy(StringView{source}.substr(ByteCount{0}, ByteCount{50}));
    wide.reserve(100);
    wide.append(source.data(), 200);
    // 50 + 200 = 250 bytes are needed, more than the doubled 200, so the capacity is exactly the
    // need.
    EXPECT_EQ(wide.capacity(), 250);
    EXPECT_EQ(bytes_of(wide).size(), 250u);
    EXPECT_EQ(bytes_of(wide), bytes_of(source).substr(0, 50) + bytes_of(source));

    String reserved;
    reserved.reserve(10);
    // Ten bytes fit in the inline 23, so nothing changes.
    EXPECT_EQ(reserved.capacity(), 23);
    reserved.reserve(30);
    EXPECT_EQ(reserved.capacity(), 46);
    reserved.reserve(40);
    EXPECT_EQ(reserved.capacity(), 46);
    reserved.reserve(47);
    // One byte beyond 46 doubles the capacity to 92.
    EXPECT_EQ(reserved.capacity(), 92);
}

TEST(String, CopiesHaveExactSizes)
{
    String grown = long_text(24);
    grown.append("abcdef", 6);
    ASSERT_EQ(grown.length(), 30);
    ASSERT_EQ(grown.capacity(), 46);
    const String copy = grown;
    // A copy is sized by the length, 30, and not by the 46 of its source.
    EXPECT_EQ(copy.capacity(), 30);
    EXPECT_EQ(copy, grown);
    expect_terminated(copy);

    grown.resize(5, 0);
    // Shrinking with resize keeps the block, unlike clear.
    EXPECT_EQ(grown.capacity(), 46);
    const String shrunk_copy = grown;
    // The layout of a copy depends on the length alone: five bytes go inline although the source
    // is on the heap.
    EXPECT_EQ(shrunk_copy.capacity(), 23);
    EXPECT_EQ(shrunk_copy, "abcde");
}

TEST(String, CopyAssignmentKeepsTheLayoutWhenThereIsRoom)
{
    String long_target = long_text(40);
    ASSERT_EQ(long_target.capacity(), 46);
    const String short_source = "short";
    long_target = short_source;
    // The target's block has room, so it is reused, even though a fresh copy of "short" would be
    // inline.
    EXPECT_EQ(long_target.capacity(), 46);
    EXPECT_EQ(long_target, "short");
    expect_terminated(long_target);

    String short_target = "tiny";
    // Exactly 23 bytes, the most that stays inline.
    const String other = "twenty-three bytes long";
    short_target = other;
    EXPECT_EQ(short_target.capacity(), 23);
    EXPECT_EQ(short_target, other);

    const String big = long_text(60);
    short_target = big;
    // An assignment that does not fit allocates the exact length of 60, not a doubled capacity and
    // not the 92 of the source.
    EXPECT_EQ(short_target.capacity(), 60);
    EXPECT_EQ(short_target, big);

    String self = long_text(30);
    const String before = self;
    // Self-assignment must not release or overwrite the bytes before they are read.
    self = *&self;
    EXPECT_EQ(self, before);
}

TEST(String, Moves)
{
    String short_source = "short";
    String target;
    target = std::move(short_source);
    EXPECT_EQ(target, "short");
    EXPECT_EQ(short_source, "short"); // moving a short string is a copy

    String constructed{std::move(short_source)};
    EXPECT_EQ(constructed, "short");
    // Move construction leaves the source empty even when it is short, unlike the move assignment
    // above.
    EXPECT_TRUE(short_source.empty());

    const MemoryStats before = string_stats();
    String long_source = long_text(50);
    String long_target;
    long_target = std::move(long_source);
    EXPECT_TRUE(long_source.empty());
    // The block has changed owner, and the source is back to the empty inline form.
    EXPECT_EQ(long_source.capacity(), 23);
    String long_constructed{std::move(long_target)};
    EXPECT_TRUE(long_target.empty());
    EXPECT_EQ(long_constructed, long_text(50));
    // Two moves, one live block: it was handed on and not copied.
    EXPECT_EQ(string_stats().allocation_count, before.allocation_count + 1);

    String owner = long_text(40);
    owner = std::move(long_constructed); // frees its own block
    EXPECT_EQ(string_stats().allocation_count, before.allocation_count + 1);
    String& alias = owner;
    // A move onto itself must keep the block and the text.
    owner = std::move(alias);
    EXPECT_EQ(owner, long_text(50));
}

TEST(String, ClearFreesTheBlock)
{
    const MemoryStats before = string_stats();
    String str = long_text(100);
    str.clear();
    // After clear the string is inline again, so the counters below must be back at the snapshot
    // while it is still alive.
    EXPECT_EQ(str.capacity(), 23);
    EXPECT_TRUE(str.empty());
    expect_terminated(str);
    EXPECT_EQ(string_stats().allocated_bytes, before.allocated_bytes);
    EXPECT_EQ(string_stats().allocation_count, before.allocation_count);
}

TEST(String, ForceSizeAndResize)
{
    String str = "0123456789";
    str.force_size(40);
    // Length, capacity and terminator are checked but not the contents, since force_size takes no
    // fill value for the 30 added bytes.
    EXPECT_EQ(str.length(), 40);
    EXPECT_EQ(str.capacity(), 46);
    expect_terminated(str);

    String small = "abc";
    small.force_size(2);
    EXPECT_EQ(small, "ab");
    // Shrinking has to put a new terminator at the shorter length.
    expect_terminated(small);

    String resized = "abc";
    resized.resize(6, 'x');
    EXPECT_EQ(resized, "abcxxx");
    resized.resize(30, '-');
    // The six bytes are followed by 24 fill characters, and the string moves from inline to heap
    // on the way.
    EXPECT_EQ(resized, "abcxxx------------------------");
    EXPECT_EQ(resized.capacity(), 46);
    // The fill character plays no part when the string gets shorter.
    resized.resize(2, 'z');
    EXPECT_EQ(resized, "ab");
    EXPECT_EQ(resized.capacity(), 46);
    expect_terminated(resized);
}

// Appending a string, or part of it, to itself reads bytes from the block that
// growth replaces: the old block must outlive the copy.
TEST(String, AppendingToItself)
{
    String str = "abc";
    // Six doublings, 3 * 2^6 = 192 bytes. The step from 12 to 24 leaves the inline form, and later
    // steps replace one heap block with a larger one.
    for (int i = 0; i < 6; ++i) str += str;
    EXPECT_EQ(str.length(), 3 * 64);
    EXPECT_EQ(bytes_of(str),
              []
              {
                  std::string expected = "abc";
                  for (int i = 0; i < 6; ++i) expected += expected;
                  return expected;
              }());
    expect_terminated(str);

    String exact = long_text(46);
    // The block must be full, so that the next append has to replace it while the sub-string still
    // points into it.
    ASSERT_EQ(exact.capacity(), 46);
    exact += exact.substr(ByteCount{10}, ByteCount{5});
    EXPECT_EQ(bytes_of(exact), bytes_of(long_text(46)) + bytes_of(long_text(46)).substr(10, 5));

    String via_view = long_text(30);
    const StringView view = via_view;
    // 30 + 29 = 59 bytes exceed the capacity of 46, so the string grows while `view` points into
    // the old block. The view must not be used after this.
    via_view.append(view.data() + 1, view.length() - 1);
    EXPECT_EQ(bytes_of(via_view), bytes_of(long_text(30)) + bytes_of(long_text(30)).substr(1));

    String short_self = "xy";
    short_self += short_self; // fits in place
    EXPECT_EQ(short_self, "xyxy");
}

TEST(String, NonOwningForm)
{
    const std::string storage = "[the viewed text]";
    // Skips the opening bracket and stops before the closing one, so the viewed text is not
    // followed by a terminator.
    const StringView middle{storage.data() + 1, ByteCount{15}};
    const MemoryStats before = string_stats();

    String viewing = String::no_copy(middle);
    EXPECT_EQ(viewing.data(), storage.data() + 1);
    // A capacity of 0 marks a string that does not own its bytes.
    EXPECT_EQ(viewing.capacity(), 0);
    viewing.append("", 0);
    // Appending nothing must not turn the view into an owning string.
    EXPECT_EQ(viewing.data(), storage.data() + 1);

    const String copy = viewing;
    EXPECT_NE(copy.data(), viewing.data());
    EXPECT_EQ(copy, "the viewed text");
    expect_terminated(copy);

    viewing.resize(3, '?'); // shrinking writes nothing into the viewed bytes
    EXPECT_EQ(viewing, "the");
    EXPECT_EQ(storage, "[the viewed text]");

    String grown = String::no_copy(middle);
    grown.push_back('!');
    // The bytes are copied before the write. Growing from capacity 0 gives exactly the 16 needed,
    // in a heap block, although they would fit inline.
    EXPECT_EQ(grown.capacity(), 16);
    EXPECT_EQ(grown, "the viewed text!");
    expect_terminated(grown);
    EXPECT_EQ(storage, "[the viewed text]");
    // The one new block belongs to `grown`; the 15 bytes of `copy` are inline.
    EXPECT_EQ(string_stats().allocation_count, before.allocation_count + 1);

    // Copy-assigning a view of the target's own bytes.
    String target = long_text(40);
    const String view_of_target =
        String::no_copy(StringView{target}.substr(ByteCount{5}, ByteCount{30}));
    // Bytes 5 to 34 move to the front of the same block. Source and destination overlap, so they
    // must survive being copied in place.
    target = view_of_target;
    EXPECT_EQ(bytes_of(target), bytes_of(long_text(40)).substr(5, 30));
}

// An empty non-owning string that must own a block gets one it can free: a
// capacity of 0 would mark the block as viewed and leak it.
TEST(String, EmptyNonOwningStringGrowsIntoAFreeableBlock)
{
    // The strings live in an inner scope, so the checks at the end see the counters after their
    // destructors have run.
    const MemoryStats before = string_stats();
    const char storage[] = "text";
    {
        String assigned = String::no_copy(StringView{storage, ByteCount{0}});
        assigned = String{};
        EXPECT_EQ(assigned, "");
        expect_terminated(assigned);

        String reserved = String::no_copy(StringView{storage, ByteCount{0}});
        reserved.reserve(0);
        EXPECT_EQ(reserved, "");

        String sized = String::no_copy(StringView{storage, ByteCount{0}});
        sized.force_size(0);
        EXPECT_EQ(sized.length(), 0);
        expect_terminated(sized);

        // Non-zero capacities show that all three now own their storage.
        for (String* str : {&assigned, &reserved, &sized}) EXPECT_NE(str->capacity(), 0);
        // A terminator written into the viewed bytes would have replaced the first "t".
        EXPECT_STREQ(storage, "text");
    }
    EXPECT_EQ(string_stats().allocated_bytes, before.allocated_bytes);
    EXPECT_EQ(string_stats().allocation_count, before.allocation_count);
}

TEST(String, FromCodepoints)
{
    // setlocale returns null if the locale is not installed, and the test then stops here.
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(String(U'\u00E9', CharCount{3}), "\xC3\xA9\xC3\xA9\xC3\xA9");
    // 0x110000 is one past the last Unicode code point, so it encodes to no bytes at all.
    EXPECT_EQ(String(0x110000, CharCount{4}), "");
    EXPECT_EQ(String('-', CharCount{0}), "");
    // The emoji takes four bytes in UTF-8, so ten of them take 40.
    EXPECT_EQ(String(U'\U0001F600', CharCount{10}).length(), 40);

    // Each character is two columns wide, so two fit in five columns and the odd column stays
    // unused.
    EXPECT_EQ(String(U'\u4E2D', ColumnCount{5}), "\xE4\xB8\xAD\xE4\xB8\xAD");
    // A combining accent has width 0. It is counted as one column here, which keeps the repeat
    // count finite.
    EXPECT_EQ(String(U'\u0301', ColumnCount{5}).char_length(), 5);
    EXPECT_EQ(String(U'\u0085', ColumnCount{5}).char_length(), 5); // negative width
    EXPECT_EQ(String('\t', ColumnCount{3}), "\t\t\t");
}

TEST(String, Ordering)
{
    struct Case
    {
        StringView lhs;
        StringView rhs;
        std::strong_ordering expected;
    };
    // Bytes compare as signed values: 0xC3 is -61 and sorts before "a" at 97, while 0xFF is -1 and
    // sorts after 0x80 at -128. This is neither code point order nor the order of std::string.
    const Case cases[] = {
        {"\xC3\xA9", "a", std::strong_ordering::less}, // non-ASCII bytes are negative
        {"ab", "abc", std::strong_ordering::less},
        {"abc", "abc", std::strong_ordering::equal},
        {"b", "abc", std::strong_ordering::greater},
        {"", "", std::strong_ordering::equal},
        {"", "a", std::strong_ordering::less},
        {"\xFF", "\x80", std::strong_ordering::greater},
        {"\x7F", "\x80", std::strong_ordering::greater},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.lhs <=> c.rhs, c.expected) << bytes_of(c.lhs) << " <=> " << bytes_of(c.rhs);

    // A view with a null pointer equals an empty one with a real pointer.
    EXPECT_EQ(StringView{}, ""_sv);
    EXPECT_EQ("abc"_str, "abc");
    EXPECT_NE("abc"_str, "abd"_sv);
    EXPECT_LT("a"_str, "b"_str);
}

TEST(String, SubstringsAndIndexing)
{
    ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
    const String five = "01234";
    // A count beyond the end is cut to what is left.
    EXPECT_EQ(five.substr(ByteCount{2}, ByteCount{100}), "234");
    EXPECT_EQ(five.substr(ByteCount{2}), "234");
    EXPECT_EQ(five.substr(ByteCount{1}, ByteCount{2}), "12");
    // A start equal to the length is allowed and gives an empty view.
    EXPECT_EQ(five.substr(ByteCount{5}), "");

    // The literal is split because a hex escape takes all hex digits that follow, so "b" would
    // become part of it.
    const String text = "a\xC3\xA9"
                        "b";
    EXPECT_EQ(text.substr(CharCount{1}), "\xC3\xA9"
                                         "b");
    EXPECT_EQ(text.substr(CharCount{1}, CharCount{1}), "\xC3\xA9");
    EXPECT_EQ(text.substr(CharCount{5}), "");
    EXPECT_EQ(text[CharCount{1}], 0xE9u);
    // Index 3 is the end of the text, where the result is all ones and not a code point.
    EXPECT_EQ(text[CharCount{3}], 0xFFFFFFFFu);
    EXPECT_EQ(text[ByteCount{1}], '\xC3');
    EXPECT_EQ(text.char_length(), 3);
    // One byte for "a" and two for the accented letter.
    EXPECT_EQ(text.byte_count_to(CharCount{2}), 3);
    EXPECT_EQ(text.char_count_to(ByteCount{3}), 2);

    const String wide = "a\xE4\xB8\xAD"
                        "b";
    EXPECT_EQ(wide.column_length(), 4);
    EXPECT_EQ(wide.substr(ColumnCount{1}, ColumnCount{2}), "\xE4\xB8\xAD");
    // The wide character would need columns 1 and 2, but column 2 is outside the range, so it is
    // left out whole.
    EXPECT_EQ(wide.substr(ColumnCount{0}, ColumnCount{2}), "a");
    // Three columns cover "a" and the wide character, 1 + 3 bytes.
    EXPECT_EQ(wide.byte_count_to(ColumnCount{3}), 4);
    EXPECT_EQ(wide.column_count_to(ByteCount{4}), 3);

    // Prefixes compare bytes, so one may end in the middle of a character.
    EXPECT_TRUE(text.starts_with("a\xC3"));
    EXPECT_TRUE(text.ends_with("b"));
    EXPECT_TRUE(text.ends_with(""));
    EXPECT_FALSE("ab"_sv.starts_with("abc"));
    EXPECT_EQ(text.front(), 'a');
    EXPECT_EQ(text.back(), 'b');
    // Reverse iteration goes by bytes too, so the two bytes of the accented letter come out
    // swapped.
    EXPECT_EQ(std::string(text.rbegin(), text.rend()), "b\xA9\xC3"
                                                       "a");
}

TEST(StringView, Construction)
{
    EXPECT_EQ(StringView{}.data(), nullptr);
    EXPECT_EQ(StringView{(const char*)nullptr}.length(), 0);
    const char c = 'q';
    const StringView one{c};
    // The view points at the variable itself, so the variable must outlive it.
    EXPECT_EQ(one.data(), &c);
    EXPECT_EQ(one.length(), 1);
    static_assert(not std::is_constructible_v<StringView, int>);
    static_assert(not std::is_constructible_v<StringView, char32_t>);
    // Turning a view into a String copies bytes, so it has to be asked for, as with str() below.
    static_assert(not std::is_convertible_v<StringView, String>);
    EXPECT_EQ("abc"_sv.str(), "abc");
    // Equal text must hash alike in both types, or a lookup by view would miss a key stored as a
    // String.
    EXPECT_EQ(hash_value("abc"_sv), hash_value("abc"_str));
}

TEST(StringView, ZeroTerminated)
{
    const String str = "some text";
    const StringView whole = str;
    // The view ends where the string's terminator already stands, so its own pointer is returned
    // without a copy.
    EXPECT_EQ((const char*)whole.zstr(), str.c_str());

    // The byte after "so" is "m", so a terminated copy is made. The result is kept in a variable
    // because the copy must live as long as its pointer is used.
    const auto first_two = whole.substr(ByteCount{0}, ByteCount{2}).zstr();
    EXPECT_NE((const char*)first_two, str.c_str());
    EXPECT_STREQ(first_two, "so");

    // An empty or null view reads nothing: here its byte "after" is past the
    // end of its storage.
    const auto storage = std::make_unique<char[]>(4);
    memcpy(storage.get(), "abcd", 4);
    EXPECT_STREQ(StringView(storage.get() + 4, ByteCount{0}).zstr(), "");
    EXPECT_STREQ(StringView{}.zstr(), "");
    EXPECT_STREQ(StringView(storage.get(), ByteCount{4}).substr(ByteCount{1}, ByteCount{1}).zstr(),
                 "b");
}

TEST(String, OperatorPlusAllocatesOnce)
{
    const String lhs = long_text(30);
    const MemoryStats before = string_stats();
    const String joined = lhs + "-" + StringView{};
    (void)joined;
    const String sum = StringView{lhs} + StringView{lhs};
    EXPECT_EQ(sum.length(), 60);
    // The sum is allocated at its final size, with no spare room.
    EXPECT_EQ(sum.capacity(), 60);
    // The total also counts blocks already freed: two for the chained additions, one of them for
    // the temporary, and one for `sum`. All the results exceed 23 bytes, so none is inline.
    EXPECT_EQ(string_stats().total_allocation_count, before.total_allocation_count + 3);
}

// Random operations against std::string: contents, termination and the
// accounting stay right whatever the sequence of layouts.
TEST(String, RandomOperationsAgainstAModel)
{
    const MemoryStats before = string_stats();
    {
        // The fixed seed makes the step number in a failure message repeatable.
        std::mt19937 rng{7};
        String strings[3];
        std::string models[3];
        for (int step = 0; step < 20000; ++step)
        {
            const int i = rng() % 3;
            // May equal `i`, so several operations below also run on a single string.
            const int j = rng() % 3;
            String& str = strings[i];
            std::string& model = models[i];
            switch (rng() % 10)
            {
            case 0:
            {
                const int count = rng() % 30;
                const String piece = long_text(count, 'A');
                str += piece;
                model += bytes_of(piece);
                break;
            }
            case 1:
                str.push_back((char)('0' + step % 10));
                model.push_back((char)('0' + step % 10));
                break;
            case 2:
            {
                // Part of another string, or of itself.
                const int len = (int)models[j].size();
                const int from = len ? rng() % len : 0;
                // Adding 1 lets the piece reach the end of the text. The tests for zero avoid a
                // remainder by zero when the source is empty.
                const int count = len - from ? rng() % (len - from + 1) : 0;
                const StringView piece =
                    StringView{strings[j]}.substr(ByteCount{from}, ByteCount{count});
                // Copied before either side changes, while `piece` stays a view, so with i equal
                // to j the string appends its own bytes.
                const std::string model_piece = models[j].substr(from, count);
                str += piece;
                model += model_piece;
                break;
            }
            case 3:
            {
                // Sizes from 0 to 79 cross the inline limit of 23 and the capacity of 46 in both
                // directions.
                const int size = rng() % 80;
                str.resize(size, '.');
                model.resize(size, '.');
                break;
            }
            case 4:
                str = strings[j];
                model = models[j];
                break;
            case 5:
                if (i != j)
                {
                    str = std::move(strings[j]);
                    model = models[j];
                    // A moved-from string may keep its text, as short ones do, or end up empty.
                    // The model follows whichever happened.
                    if (strings[j].empty()) models[j].clear();
                }
                break;
            case 6:
                if (rng() % 4 == 0)
                {
                    str.clear();
                    model.clear();
                }
                break;
            case 7:
                // Reserving changes no contents, so the model has no counterpart.
                str.reserve(rng() % 120);
                break;
            case 8:
                if (i == j) break;
                // A view of the first half of another string, e.g. 3 of 7 bytes.
                str = String::no_copy(StringView{strings[j]}.substr(
                    ByteCount{0}, ByteCount{(int)models[j].size() / 2}));
                model = models[j].substr(0, models[j].size() / 2);
                str = String{StringView{str}}; // own it before the viewed string changes
                break;
            case 9:
                // Without this bound, repeated doubling would grow the strings exponentially over
                // 20000 steps.
                if (model.size() < 5000)
                {
                    str += str;
                    model += model;
                }
                break;
            }
            ASSERT_EQ(bytes_of(str), model) << "step " << step;
            if (str.capacity() != 0)
            {
                ASSERT_EQ(str.c_str()[model.size()], '\0') << "step " << step;
            }
            // A capacity of 0 means the bytes are not owned and sets no limit on the length, so a
            // huge value takes its place in the comparison.
            ASSERT_GE((int)str.capacity() == 0 ? 1 << 30 : (int)str.capacity(), (int)model.size());
        }
    }
    // The three strings are destroyed by now, so a difference would mean a leaked block or wrong
    // accounting.
    EXPECT_EQ(string_stats().allocated_bytes, before.allocated_bytes);
    EXPECT_EQ(string_stats().allocation_count, before.allocation_count);
}
