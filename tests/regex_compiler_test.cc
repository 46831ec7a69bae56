// Compiled programs pinned through their dump listings, the start
// descriptors of each direction, and word alternations laid out as trees
// against the plain layout.
#include "regex.hh"
#include "regex_program.hh"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace Jexmire;

namespace
{

// Passes the length explicitly, so the copy needs no terminating zero and keeps any zero bytes
// inside the view.
std::string to_std(StringView view)
{
    return std::string(view.data(), static_cast<size_t>(static_cast<int>(view.length())));
}

// The compiled program and the dump it yields are temporaries that last until the end of the full
// expression, so to_std must copy the text before the return completes.
std::string dump(const char* pattern, RegexCompileFlags flags = RegexCompileFlags::Optimize)
{
    return to_std(dump_regex(compile_regex(pattern, flags)));
}

// The 56 byte values 0xC0 to 0xF7, which open multi-byte UTF-8 sequences. They are appended in
// ascending order so that, placed after ASCII characters, they line up with the byte order map_of
// produces and the order dumps list a descriptor in.
std::string lead_bytes()
{
    std::string res;
    for (int b = 0xC0; b <= 0xF7; ++b) res += static_cast<char>(b);
    return res;
}

// One row per pattern and flag set. The flags are the complete set passed to the compiler, so a
// row that wants Optimize has to name it. The listing is a std::string because one row builds its
// text by joining lead_bytes() into it.
struct DumpCase
{
    const char* pattern;
    RegexCompileFlags flags;
    std::string listing;
};

// In a listing, the number after a split or jump is relative to that instruction and the one in
// parentheses is the absolute target: in "a|b", split 3 at 001 goes to 004, and jump 2 at 003 goes
// to 005. A loop has a negative offset, as in "a*", where -1 at 003 returns to 002. "prioritize
// parent" tries the next instruction first and "prioritize child" tries the target first, which is
// how the greedy "a*" and the lazy "a*?" differ with the same layout.
TEST(RegexCompiler, DumpListings)
{
    // The two "^\\w" rows show one effect of this flag: with it the leading assertion comes before
    // save 0, without it the assertion follows save 0. The "(?<!ab)" row has its lookbehind moved
    // forward in the same way.
    const auto opt = RegexCompileFlags::Optimize;
    const auto none = RegexCompileFlags::None;
    // Counted repeats are unrolled. "x{2,4}" gives two required copies, then two optional ones,
    // each guarded by a split that leaves for 007. In "x{3,2}" the upper bound lies below the
    // lower one, and the lower one wins with three plain copies. A backward program emits save 1
    // first and save 0 last, with its literals reversed; when both directions are built it follows
    // the forward program in the same listing, as the "ab" row shows.
    const DumpCase cases[] = {
        {"abc", opt,
         " 000     save 0\n"
         " 001     literal 97\n"
         " 002     literal 98\n"
         " 003     literal 99\n"
         " 004     save 1\n"
         " 005     match\n"
         "forward start desc: [a]+0\n"},
        {"a|b", opt,
         " 000     save 0\n"
         " 001     split (prioritize parent) 3 (004)\n"
         " 002     literal 97\n"
         " 003     jump 2 (005)\n"
         " 004     literal 98\n"
         " 005     save 1\n"
         " 006     match\n"
         "forward start desc: [ab]+0\n"},
        {"a|b|c", none,
         " 000     save 0\n"
         " 001     split (prioritize parent) 6 (007)\n"
         " 002     split (prioritize parent) 3 (005)\n"
         " 003     literal 97\n"
         " 004     jump 4 (008)\n"
         " 005     literal 98\n"
         " 006     jump 2 (008)\n"
         " 007     literal 99\n"
         " 008     save 1\n"
         " 009     match\n"
         "forward start desc: [abc]+0\n"},
        {"a*", opt,
         " 000     save 0\n"
         " 001     split (prioritize parent) 3 (004)\n"
         " 002     literal 97\n"
         " 003     split (prioritize child) -1 (002)\n"
         " 004     save 1\n"
         " 005     match\n"},
        {"a*?", opt,
         " 000     save 0\n"
         " 001     split (prioritize child) 3 (004)\n"
         " 002     literal 97\n"
         " 003     split (prioritize parent) -1 (002)\n"
         " 004     save 1\n"
         " 005     match\n"},
        {"x{2,4}", none,
         " 000     save 0\n"
         " 001     literal 120\n"
         " 002     literal 120\n"
         " 003     split (prioritize parent) 4 (007)\n"
         " 004     literal 120\n"
         " 005     split (prioritize parent) 2 (007)\n"
         " 006     literal 120\n"
         " 007     save 1\n"
         " 008     match\n"
         "forward start desc: [x]+0\n"},
        {"x{3,2}", none,
         " 000     save 0\n"
         " 001     literal 120\n"
         " 002     literal 120\n"
         " 003     literal 120\n"
         " 004     save 1\n"
         " 005     match\n"
         "forward start desc: [x]+0\n"},
        {"(?:)*", none,
         " 000     save 0\n"
         " 001     split (prioritize parent) 2 (003)\n"
         " 002     split (prioritize child) 0 (002)\n"
         " 003     save 1\n"
         " 004     match\n"},
        {"(a)", RegexCompileFlags::NoSubs,
         " 000     save 0\n"
         " 001     literal 97\n"
         " 002     save 1\n"
         " 003     match\n"
         "forward start desc: [a]+0\n"},
        {"(?i)A", opt,
         " 000     save 0\n"
         " 001     literal (ignore case) 97\n"
         " 002     save 1\n"
         " 003     match\n"
         "forward start desc: [Aa]+0\n"},
        {"[^a-z]", opt,
         " 000     save 0\n"
         " 001     character range [^97-122]\n"
         " 002     save 1\n"
         " 003     match\n"},
        {"(?i)[a-z]", opt,
         " 000     save 0\n"
         " 001     character range (ignore case) [97-122]\n"
         " 002     save 1\n"
         " 003     match\n"},
        {"(?<!ab)", opt,
         " 000     negative look behind  (ba)\n"
         " 001     save 0\n"
         " 002     save 1\n"
         " 003     match\n"},
        {"(?i)(?=ab)", none,
         " 000     save 0\n"
         " 001     look ahead  (ignore case) (ab)\n"
         " 002     save 1\n"
         " 003     match\n"},
        {"^\\w", opt,
         " 000     line start\n"
         " 001     save 0\n"
         " 002     character type 4\n"
         " 003     save 1\n"
         " 004     match\n"},
        {"^\\w", none,
         " 000     save 0\n"
         " 001     line start\n"
         " 002     character type 4\n"
         " 003     save 1\n"
         " 004     match\n"},
        {"\\d[a-z0-9]\\bx\\B\\A\\z", none,
         " 000     save 0\n"
         " 001     character type 8\n"
         " 002     character class 0\n"
         " 003     word boundary\n"
         " 004     literal 120\n"
         " 005     not word boundary\n"
         " 006     subject begin\n"
         " 007     subject end\n"
         " 008     save 1\n"
         " 009     match\n"
         "forward start desc: [0123456789" +
             lead_bytes() + "]+0\n"},
        {"(?S).\\N.$",
         RegexCompileFlags::Optimize | RegexCompileFlags::Backward | RegexCompileFlags::NoForward,
         " 000     line end\n"
         " 001     save 1\n"
         " 002     anything but newline\n"
         " 003     anything but newline\n"
         " 004     anything but newline\n"
         " 005     save 0\n"
         " 006     match\n"},
        {"ab", RegexCompileFlags::Backward,
         " 000     save 0\n"
         " 001     literal 97\n"
         " 002     literal 98\n"
         " 003     save 1\n"
         " 004     match\n"
         " 005     save 1\n"
         " 006     literal 98\n"
         " 007     literal 97\n"
         " 008     save 0\n"
         " 009     match\n"
         "forward start desc: [a]+0\n"
         "backward start desc: [b]+0\n"},
        {"\\n", none,
         " 000     save 0\n"
         " 001     literal 10\n"
         " 002     save 1\n"
         " 003     match\n"
         "forward start desc: [<0xa>]+0\n"},
        // Words share their common prefixes; one joins an earlier word past
        // words that cannot match its first character, never past a word's
        // end.
        {"abc|abd", opt,
         " 000     save 0\n"
         " 001     literal 97\n"
         " 002     literal 98\n"
         " 003     split (prioritize parent) 3 (006)\n"
         " 004     literal 99\n"
         " 005     jump 2 (007)\n"
         " 006     literal 100\n"
         " 007     save 1\n"
         " 008     match\n"},
        {"ab|c|a|ad|c", opt,
         " 000     save 0\n"
         " 001     split (prioritize parent) 9 (010)\n"
         " 002     literal 97\n"
         " 003     split (prioritize parent) 5 (008)\n"
         " 004     split (prioritize parent) 3 (007)\n"
         " 005     literal 98\n"
         " 006     jump 5 (011)\n"
         " 007     jump 4 (011)\n"
         " 008     literal 100\n"
         " 009     jump 2 (011)\n"
         " 010     literal 99\n"
         " 011     save 1\n"
         " 012     match\n"},
        // Backwards the words share their suffixes.
        {"ab|cb|eab", RegexCompileFlags::Backward | RegexCompileFlags::NoForward,
         " 000     save 1\n"
         " 001     literal 98\n"
         " 002     split (prioritize parent) 6 (008)\n"
         " 003     literal 97\n"
         " 004     split (prioritize parent) 2 (006)\n"
         " 005     jump 4 (009)\n"
         " 006     literal 101\n"
         " 007     jump 2 (009)\n"
         " 008     literal 99\n"
         " 009     save 0\n"
         " 010     match\n"},
        // Four alternatives or more that all open with a literal get a
        // table: the one alternative per character, a walk through the
        // splits where a folding literal and an exact one both accept it.
        {"xa|yb|(?i)ya|zc", opt,
         " 000     save 0\n"
         " 001     split (prioritize parent) 12 (013) dispatch Y>010 Z>013 x>004 y>walk "
         "z>013\n"
         " 002     split (prioritize parent) 8 (010)\n"
         " 003     split (prioritize parent) 4 (007)\n"
         " 004     literal 120\n"
         " 005     literal 97\n"
         " 006     jump 9 (015)\n"
         " 007     literal 121\n"
         " 008     literal 98\n"
         " 009     jump 6 (015)\n"
         " 010     literal (ignore case) 121\n"
         " 011     literal (ignore case) 97\n"
         " 012     jump 3 (015)\n"
         " 013     literal (ignore case) 122\n"
         " 014     literal (ignore case) 99\n"
         " 015     save 1\n"
         " 016     match\n"},
        {"a|b|c|d(x)", opt,
         " 000     save 0\n"
         " 001     split (prioritize parent) 9 (010) dispatch a>004 b>006 c>008 d>010\n"
         " 002     split (prioritize parent) 6 (008)\n"
         " 003     split (prioritize parent) 3 (006)\n"
         " 004     literal 97\n"
         " 005     jump 9 (014)\n"
         " 006     literal 98\n"
         " 007     jump 7 (014)\n"
         " 008     literal 99\n"
         " 009     jump 5 (014)\n"
         " 010     literal 100\n"
         " 011     save 2\n"
         " 012     literal 120\n"
         " 013     save 3\n"
         " 014     save 1\n"
         " 015     match\n"},
        {"a|b|c|.", opt,
         " 000     save 0\n"
         " 001     split (prioritize parent) 9 (010)\n"
         " 002     split (prioritize parent) 6 (008)\n"
         " 003     split (prioritize parent) 3 (006)\n"
         " 004     literal 97\n"
         " 005     jump 6 (011)\n"
         " 006     literal 98\n"
         " 007     jump 4 (011)\n"
         " 008     literal 99\n"
         " 009     jump 2 (011)\n"
         " 010     any char\n"
         " 011     save 1\n"
         " 012     match\n"},
        {"\\0|.", none,
         " 000     save 0\n"
         " 001     split (prioritize parent) 3 (004)\n"
         " 002     literal 0\n"
         " 003     jump 2 (005)\n"
         " 004     any char\n"
         " 005     save 1\n"
         " 006     match\n"},
    };
    // Listings that name no descriptor are compared on their instructions
    // only; the descriptors have their own table below.
    auto instructions_only = [](std::string listing)
    {
        // The forward descriptor is printed before the backward one, so cutting at the forward
        // text removes both. The second search serves programs that only have a backward
        // descriptor, and a listing with neither is returned whole.
        auto pos = listing.find("forward start desc");
        if (pos == std::string::npos) pos = listing.find("backward start desc");
        return pos == std::string::npos ? listing : listing.substr(0, pos);
    };
    for (auto& c : cases)
    {
        auto listing = dump(c.pattern, c.flags);
        // Only the actual listing is trimmed, because an expected one without descriptors already
        // ends at its last instruction. Rows that do name a descriptor are compared in full, so an
        // extra or absent descriptor line fails them.
        if (c.listing.find("start desc") == std::string::npos) listing = instructions_only(listing);
        EXPECT_EQ(listing, c.listing) << c.pattern;
    }
}

// Every match of a program, with its groups, as offsets into `text`.
template <RegexMode mode>
std::vector<std::vector<long>> all_matches(const Regex& re, const std::string& text)
{
    // One inner vector per match, in the order the iterator yields them, so comparing two results
    // also compares the order and number of matches.
    std::vector<std::vector<long>> res;
    const char* begin = text.data();
    // The iterator works directly on the buffer of `text`, and each offset is measured from the
    // same `begin`. Offsets count bytes, so a two-byte character advances them by 2.
    for (auto& match : RegexIterator<const char*, mode>{begin, begin + text.size(), re})
    {
        res.emplace_back();
        for (auto sub : match)
        {
            // A group that took no part is recorded as -1, -1 instead of being skipped, which
            // keeps later groups at their own positions. Matching "(a)|b" forwards on "b" gives 0,
            // 1, -1, -1: the whole match, then the unused group.
            res.back().push_back(sub.matched ? sub.first - begin : -1);
            res.back().push_back(sub.matched ? sub.second - begin : -1);
        }
    }
    return res;
}

// Random word lists (words sharing prefixes and suffixes, empty and repeated
// words, case folding switched on and off midway, characters above ASCII that fold to
// ASCII) in various surroundings, laid out as trees with dispatch tables,
// against the same lists with an empty lookahead opening each word, which
// keeps the plain layout: all matches agree forwards and backwards.
TEST(RegexCompiler, WordTreesMatchAsPlainAlternations)
{
    // The two-byte entries are lower and upper case é. The three-byte one is the Kelvin sign,
    // U+212A, which folds to the ASCII letter k, so a folding "k" can be reached from a character
    // outside ASCII.
    const std::vector<std::string> letters{"a", "b", "A", "\xc3\xa9", "\xc3\x89", "k",
                                           "\xe2\x84\xaa"};
    // Each # is replaced by the word list. The frames put the alternation at top level, in a
    // capture, in greedy and lazy loops, in a counted group that is emitted twice, after folding
    // has been switched on, and beside other alternatives.
    const std::vector<std::string> frames{"#",        "(#)",      "x(?:#)+", "(?:#)*?c",
                                          "(#){2}b",  "a(?i)(#)", "(#)|b",   "(?:(#)|a(#))c"};
    // Holds all of `letters`, so the words can occur in the texts, plus c and x, which come from
    // the frames, the capital K, and two-letter pieces that make longer words more likely to
    // match.
    const std::vector<std::string> pieces{"a", "b", "c", "A", "\xc3\xa9", "\xc3\x89", "k",
                                          "K", "x", "\xe2\x84\xaa", "ab", "ba"};
    // A fixed seed makes a failing round repeat on the next run. Adding, removing or reordering
    // draws changes the patterns and texts that come after them.
    std::mt19937 rng{19};
    // Yields 0 to n - 1, so n must not be zero. Plain modulo is used because the output of mt19937
    // is fixed by the standard, while that of the library's distributions may differ between
    // implementations.
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    int compared = 0;
    for (int round = 0; round < 1500; ++round)
    {
        std::string tree;
        std::string plain;
        // Draws 2 to 11 words. The count is drawn once in the loop's initializer; drawing it in
        // the condition would pick a new limit on each pass.
        for (size_t w = 0, words = 2 + pick(10); w < words; ++w)
        {
            std::string word;
            // A word has 0 to 4 letters, so empty words do occur and produce alternatives such as
            // "a||b".
            for (size_t i = 0, n = pick(5); i < n; ++i)
            {
                const size_t mode = pick(8);
                // One letter in eight is preceded by (?i) and one in eight by (?I). The switch
                // isn't enclosed in a group, so it reaches past its own word: in the
                // "xa|yb|(?i)ya|zc" listing the later word "zc" folds as well.
                word += (mode == 0 ? "(?i)" : mode == 1 ? "(?I)" : "") + letters[pick(letters.size())];
            }
            // Both lists are built from the same word in the same pass, so they have equal words,
            // order and case switches, and differ only in the lookahead, which consumes nothing.
            tree += (w == 0 ? "" : "|") + word;
            plain += (w == 0 ? "(?=)" : "|(?=)") + word;
        }
        std::string frame = frames[pick(frames.size())];
        // Captures the frame by reference and is called for both lists, so they get the same
        // surroundings. With the frame "(#)|b", the list "a|ab" becomes "(a|ab)|b" and its plain
        // twin "((?=)a|(?=)ab)|b". Group numbers agree because the lookahead adds no capture.
        auto framed = [&](const std::string& words)
        {
            std::string res;
            for (char c : frame) res += c == '#' ? words : std::string(1, c);
            return res;
        };
        // Backward without NoForward builds programs for both directions, which the two
        // comparisons below need. Optimize is drawn once per round and shared, so both regexes are
        // compiled under the same flags.
        const auto flags = RegexCompileFlags::Backward |
                           (pick(2) ? RegexCompileFlags::Optimize : RegexCompileFlags::None);
        // Named strings rather than temporaries, since the views passed to the constructors point
        // into them and the failure messages print the tree source later.
        const std::string tree_source = framed(tree);
        const std::string plain_source = framed(plain);
        const Regex tree_re{StringView{tree_source.data(), tree_source.data() + tree_source.size()},
                            flags};
        const Regex plain_re{
            StringView{plain_source.data(), plain_source.data() + plain_source.size()}, flags};
        for (int i = 0; i < 8; ++i)
        {
            std::string text;
            // Joins 0 to 13 pieces, so empty texts are tried too.
            for (size_t j = 0, n = pick(14); j < n; ++j) text += pieces[pick(pieces.size())];
            // EXPECT lets the remaining rounds run after a mismatch. The message carries the
            // pattern and the text, which is enough to rebuild the failing case by hand.
            EXPECT_EQ(all_matches<RegexMode::Forward>(tree_re, text),
                      all_matches<RegexMode::Forward>(plain_re, text))
                << tree_source << " on " << text;
            EXPECT_EQ(all_matches<RegexMode::Backward>(tree_re, text),
                      all_matches<RegexMode::Backward>(plain_re, text))
                << tree_source << " on " << text;
            ++compared;
        }
    }
    // 1500 rounds of 8 texts make 12000 comparisons. The bound fails the test if the loops are cut
    // down so far that little is compared.
    EXPECT_GT(compared, 10000);
}

// There is no timer here. Unrolling the first pattern literally would take 1000 * 1000 * 1000
// copies of an empty group, so a compiler that visited each copy would show up as a very long run.
TEST(RegexCompiler, NestedRepeatsOfEmptyGroupsCompileQuickly)
{
    auto program = compile_regex("(?:(?:(?:){1000}){1000}){1000}", RegexCompileFlags::None);
    // The three instructions left are save 0, save 1 and match.
    EXPECT_EQ(program.instructions.size(), 3u);
    // With NoSubs the nested captures emit no saves, so their repeats are empty as well. What
    // remains is save 0, the literal x, save 1 and match.
    auto no_subs = compile_regex("((()){1000}){1000}x", RegexCompileFlags::NoSubs);
    EXPECT_EQ(no_subs.instructions.size(), 4u);
    EXPECT_EQ(dump_regex(compile_regex("(?:){3}", RegexCompileFlags::None)),
              dump_regex(compile_regex("", RegexCompileFlags::None)));
}

// Indices are padded to three digits, so the program has to pass 999 to need a fourth. Save 0
// takes index 0, the thousand literals take 1 to 1000, save 1 takes 1001 and match 1002.
TEST(RegexCompiler, LongProgramsPrintAllDigits)
{
    auto listing = dump("a{1000}", RegexCompileFlags::None);
    EXPECT_NE(listing.find(" 1000     literal 97\n"), std::string::npos);
    EXPECT_NE(listing.find(" 1002     match\n"), std::string::npos);
}

TEST(RegexCompiler, ProgramLayout)
{
    auto both = compile_regex("(?<=ab)c", RegexCompileFlags::Backward);
    // Three entries for each direction: the two characters and the end marker. The size is
    // asserted first because the lines below index into the vector.
    ASSERT_EQ(both.lookarounds.size(), 6u);
    // Lookbehind characters are stored in reverse, nearest to the current position first, so "ab"
    // is held as b, a.
    EXPECT_EQ(static_cast<Codepoint>(both.lookarounds[0]), Codepoint('b'));
    EXPECT_EQ(static_cast<Codepoint>(both.lookarounds[1]), Codepoint('a'));
    EXPECT_EQ(both.lookarounds[2], CompiledRegex::Lookaround::EndOfLookaround);
    // The backward program has its own copy of the entries, which starts right after the first end
    // marker.
    EXPECT_EQ(static_cast<Codepoint>(both.lookarounds[3]), Codepoint('b'));

    auto backward_only =
        compile_regex("a", RegexCompileFlags::Backward | RegexCompileFlags::NoForward);
    // With no forward program in front of it, the backward one starts at instruction 0.
    EXPECT_EQ(backward_only.first_backward_inst, 0u);
    EXPECT_EQ(backward_only.forward_start_desc, nullptr);
    auto forward_only = compile_regex("a", RegexCompileFlags::None);
    // The largest 32-bit value marks a program without a backward part. Zero could not serve, as
    // it is a valid start when only the backward program is built.
    EXPECT_EQ(forward_only.first_backward_inst, 0xFFFFFFFFu);
    EXPECT_EQ(forward_only.backward_start_desc, nullptr);
    // NoForward without Backward asks for neither direction, and the result is an empty program.
    EXPECT_TRUE(compile_regex("a", RegexCompileFlags::NoForward).instructions.empty());

    auto no_subs = compile_regex("(a)", RegexCompileFlags::NoSubs);
    // Two slots for the whole match and two for the group. The count includes the group even
    // though NoSubs leaves its save instructions out, as the "(a)" listing shows.
    EXPECT_EQ(no_subs.save_count, 4u);

    // Instruction 0 is save 0, so the three bracket expressions are instructions 1 to 3. The first
    // has two ranges, the second joins a character type with a single character, and the third is
    // one range whose bounds lie above ASCII; all three become a CharClass, unlike "[a-z]", which
    // is compiled to a CharRange.
    auto classes = compile_regex("[a-z0-9][\\w-][ā-ž]", RegexCompileFlags::None);
    EXPECT_EQ(classes.instructions[1].op, CompiledRegex::CharClass);
    EXPECT_EQ(classes.instructions[2].op, CompiledRegex::CharClass);
    EXPECT_EQ(classes.instructions[3].op, CompiledRegex::CharClass);
    // Two ranges that differ only in case are merged into one folding range, which is why this is
    // a CharRange in spite of having two parts.
    auto folding = compile_regex("[a-zA-Z]", RegexCompileFlags::None);
    EXPECT_EQ(folding.instructions[1].op, CompiledRegex::CharRange);
    EXPECT_TRUE(folding.instructions[1].param.range.ignore_case);

    // A literal folded by its class stays folding inside a lookaround.
    auto lookaround = compile_regex("(?=[aA])", RegexCompileFlags::None);
    // One entry for the class and one for the end marker.
    ASSERT_EQ(lookaround.lookarounds.size(), 2u);
    auto item = static_cast<Codepoint>(lookaround.lookarounds[0]);
    // Entries from CharacterClass upwards encode an index into character_classes as their distance
    // from that value. The assertion has to come before the subtraction, since a plain character
    // would give an index out of range.
    ASSERT_GE(item, static_cast<Codepoint>(CompiledRegex::Lookaround::CharacterClass));
    auto& cc = lookaround.character_classes[item - static_cast<Codepoint>(
                                                       CompiledRegex::Lookaround::CharacterClass)];
    EXPECT_TRUE(cc.matches('a'));
    EXPECT_TRUE(cc.matches('A'));
    EXPECT_FALSE(cc.matches('b'));
}

// Collects the set bytes in ascending order, so expected maps must be written in that order too:
// "Aa", not "aA". The loop covers all 256 entries, so a stray byte in the map also fails the
// comparison.
std::string map_of(const CompiledRegex::StartDesc& desc)
{
    std::string res;
    for (int b = 0; b < 256; ++b)
        if (desc.map[b]) res += static_cast<char>(b);
    return res;
}

// Covers 0 to 127, including the zero byte. Continuation bytes, 0x80 to 0xBF, appear neither here
// nor in lead_bytes(), so the combined maps expect them to be unset.
std::string ascii_except(std::string excluded)
{
    std::string res;
    for (int b = 0; b < 128; ++b)
        if (excluded.find(static_cast<char>(b)) == std::string::npos) res += static_cast<char>(b);
    return res;
}

// map and offset are compared only in rows where exists is true; the other rows leave them empty
// and zero.
struct StartDescCase
{
    const char* pattern;
    bool forward;
    bool exists;
    std::string map;
    int offset;
};

// The offset is the greatest number of characters that may precede the mapped byte: ".{2,5}a"
// gives 5, not 2. Unbounded prefixes such as ".*a" give no descriptor, and neither do prefixes of
// 300 dots, whether written at once, as 200 plus 100, or as 100 repeated three times. In a
// backward program the distance counts from the end of the match, so "a." gives 1.
TEST(RegexStartDesc, Descriptors)
{
    // An optional part adds its characters to those that follow it, so "a?b" maps both a and b,
    // while a pattern that can match nothing has no descriptor. Assertions and lookaheads add
    // nothing: "(?=x)foo" maps f. A character above ASCII maps the whole set of lead bytes rather
    // than its own, and so do the classes and types listed here, even "[a-c]".
    const StartDescCase cases[] = {
        {"abc", true, true, "a", 0},
        {"abc", false, true, "c", 0},
        {"(?i)abc", true, true, "Aa", 0},
        {"a|b", true, true, "ab", 0},
        {"a?b", true, true, "ab", 0},
        {"^foo", true, true, "f", 0},
        {"\\bfoo", true, true, "f", 0},
        {"(?=x)foo", true, true, "f", 0},
        {"", true, false, "", 0},
        {"a*", true, false, "", 0},
        {"a?", true, false, "", 0},
        {"(?:ab)?", true, false, "", 0},
        {"^", true, false, "", 0},
        {"a|", true, false, "", 0},
        {".", true, false, "", 0},
        {"^.{3}", true, false, "", 0},
        {".a", true, true, "a", 1},
        {".{2,5}a", true, true, "a", 5},
        {"a.", false, true, "a", 1},
        {".*a", true, false, "", 0},
        {".+a", true, false, "", 0},
        {".{300}a", true, false, "", 0},
        {".{200}.{100}a", true, false, "", 0},
        {"\\N*a", true, true, ascii_except("\n") + lead_bytes(), 0},
        {"(?S).*a", true, true, ascii_except("\n") + lead_bytes(), 0},
        {"é", true, true, lead_bytes(), 0},
        {"\\d", true, true, "0123456789" + lead_bytes(), 0},
        {"[a-c]x", true, true, "abc" + lead_bytes(), 0},
        {"[^a]", true, true, ascii_except("a") + lead_bytes(), 0},
        {"x{0}y", true, true, "xy", 0},
        // Dots count with the bounds the compiler emits and with the
        // repetitions of the groups around them.
        {".{0}a", true, true, "a", 1},
        {".{}a", true, true, "a", 1},
        {".{3,2}a", true, true, "a", 3},
        {"(?:..){2}a", true, true, "a", 4},
        {"(?:.)*a", true, false, "", 0},
        {"(?:.)+a", true, false, "", 0},
        {"(?:.a)*b", true, true, "ab", 1},
        {"(?:.{100}){3}a", true, false, "", 0},
    };
    for (auto& c : cases)
    {
        // A backward row adds NoForward so that only the direction being examined is built.
        auto program = compile_regex(c.pattern, c.forward ? RegexCompileFlags::None
                                                          : RegexCompileFlags::Backward |
                                                                RegexCompileFlags::NoForward);
        // A reference into the program, which must therefore outlive its uses below.
        auto& desc = c.forward ? program.forward_start_desc : program.backward_start_desc;
        // A mismatch ends the test here, so the lines below don't dereference a null descriptor.
        // Rows that rightly have none are skipped by the next line.
        ASSERT_EQ(desc != nullptr, c.exists) << c.pattern;
        if (not desc) continue;
        EXPECT_EQ(map_of(*desc), c.map) << c.pattern;
        EXPECT_EQ(desc->offset, c.offset) << c.pattern;
        // start_byte is set only when the map holds exactly one byte: 'a' for "abc", but 0 for
        // "a|b", whose map has two.
        EXPECT_EQ(desc->start_byte, c.map.size() == 1 ? c.map[0] : 0) << c.pattern;
    }
}

} // namespace
