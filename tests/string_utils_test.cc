// String utilities: escaping, integer parsing (with range errors), padding,
// indentation, joining, and quoting, with shell quoting checked by a real sh.
#include "string_utils.hh"

#include "error_of.hh"

#include <gtest/gtest.h>

#include <clocale>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Jexmire;

namespace
{

// Copies by pointer and length, so the result does not depend on a terminating NUL.
std::string text_of(StringView str)
{
    return {str.data(), (size_t)(int)str.length()};
}

// Runs `sh -c <script>` and returns what it writes to standard output.
std::string run_sh(const char* script)
{
    // The pipe is made before the fork so that parent and child share it; fds[0] is the read end,
    // fds[1] the write end.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // A shell that hangs ends by itself, and the read below with it.
        alarm(60);
        // execl returns only on failure. _exit then ends the child without running the exit
        // handlers or flushing the buffers it got from the test process.
        execl("/bin/sh", "sh", "-c", script, (char*)nullptr);
        _exit(127);
    }
    // The parent's write end has to go, or read would never see the end of the output.
    close(fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t count;
    while ((count = read(fds[0], buffer, sizeof(buffer))) > 0) output.append(buffer, count);
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading: a child with more output than the pipe holds would block on its
    // write while the parent waited for it.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) and WEXITSTATUS(status) == 0) << script;
    return output;
}

} // namespace

TEST(StringUtils, IntegerParsing)
{
    EXPECT_EQ(str_to_int("-12"), -12);
    EXPECT_EQ(str_to_int("007"), 7);
    EXPECT_EQ(str_to_int("2147483647"), 2147483647);
    EXPECT_EQ(str_to_int("-2147483648"), INT_MIN);
    EXPECT_EQ(*str_to_int_ifp("-0"), 0);
    EXPECT_FALSE(str_to_int_ifp("x"));

    // Out of range is refused, not wrapped.
    for (StringView text : {"2147483648", "-2147483649", "4294967296", "99999999999999999999999"})
    {
        EXPECT_FALSE(str_to_int_ifp(text)) << text_of(text);
        EXPECT_EQ(error_of([&] { str_to_int(text); }), text + " is not a number");
    }
    // No plus sign, surrounding blank, second sign or hexadecimal prefix is accepted, and a sign
    // needs digits after it.
    for (StringView text : {"+1", "1 ", "-", "", "1-", "--1", "0x1"})
        EXPECT_EQ(error_of([&] { str_to_int(text); }), text + " is not a number");
}

TEST(StringUtils, EscapingAndReplacing)
{
    EXPECT_EQ(escape("a|b\\", "|\\", '\\'), "a\\|b\\\\");
    // Unescaping drops the backslash only before a listed character: before b, or at the end of
    // the text, it stays.
    EXPECT_EQ(unescape("a\\,b", ",\\", '\\'), "a,b");
    EXPECT_EQ(unescape("a\\\\,b", ",\\", '\\'), "a\\,b");
    EXPECT_EQ(unescape("a\\b", ",\\", '\\'), "a\\b");
    EXPECT_EQ(unescape("a\\", ",\\", '\\'), "a\\");
    EXPECT_EQ((unescape<',', '\\'>("a\\\\\\,b")), "a\\,b");
    // Matches are taken from the left without overlap: the first two letters become b and the
    // third is left over. An empty pattern changes nothing.
    EXPECT_EQ(replace("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace("abc", "", "x"), "abc");
    EXPECT_EQ(double_up("it's", "'"), "it''s");
    EXPECT_EQ(indent("a\nb", "  "), "  a\n  b");
    // An empty line is indented too, but nothing is added after the final newline.
    EXPECT_EQ(indent("a\n\nb\n", "  "), "  a\n  \n  b\n");
    EXPECT_EQ(indent("", "  "), "");
    EXPECT_TRUE(subsequence_match("abcdef", "ace"));
    EXPECT_FALSE(subsequence_match("abcdef", "ca"));
    EXPECT_TRUE(prefix_match("abc", ""));
    EXPECT_FALSE(prefix_match("ab", "abc"));
}

TEST(StringUtils, JoinAndQuote)
{
    std::vector<StringView> elements{"a:b", "c"};
    EXPECT_EQ(join(elements, ':'), "a\\:b:c");
    EXPECT_EQ(join(elements, ':', false), "a:b:c");
    // Escaping covers the backslash itself as well as the separator.
    EXPECT_EQ(join(std::vector<StringView>{"\\"}, ':'), "\\\\");
    // An empty first element leaves no separator behind, while one in the middle does.
    EXPECT_EQ(join(std::vector<StringView>{"", "a"}, ':'), "a");
    EXPECT_EQ(join(std::vector<StringView>{"a", "", "b"}, ':'), "a::b");
    EXPECT_EQ(join(elements, StringView{", "}), "a:b, c");

    EXPECT_EQ(quote("it's"), "'it''s'");
    // A shell has no escape inside single quotes, so the string is closed, an escaped quote added
    // and the string opened again.
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(quote(""), "''");
    EXPECT_EQ(shell_quote(""), "''");
    EXPECT_EQ(quoter(Quoting::Raw)("a'b"), "a'b");
    EXPECT_EQ(option_to_string("a'b", Quoting::Jexmire), "'a''b'");
    EXPECT_EQ(option_to_string("a'b", Quoting::Shell), "'a'\\''b'");
}

TEST(StringUtils, TabsAndPadding)
{
    setlocale(LC_ALL, "");
    // The last argument is the starting column: from column 1 the next stop at 4 is three blanks
    // away.
    EXPECT_EQ(expand_tabs("\t", 4, 1), "   ");
    EXPECT_EQ(expand_tabs("x\t", 8, 0), "x       ");
    EXPECT_EQ(expand_tabs("\u4e2d\t", 4, 0), "\u4e2d  ");
    EXPECT_EQ(expand_tabs("\xff\t", 4, 0), "\xff   ");
    for (int tabstop : {0, -3}) EXPECT_EQ(expand_tabs("a\tb", tabstop, 0), "a b");

    EXPECT_EQ(right_pad("ab", 5), "ab   ");
    EXPECT_EQ(left_pad("ab", 5, U'\u00e9'), "\u00e9\u00e9\u00e9ab");
    EXPECT_EQ(left_pad("abcdef", 3), "abc");
    // The wide character would reach column 3, so it is dropped whole and the result stays one
    // column short of the width.
    EXPECT_EQ(right_pad("a\u4e2db", 2), "a");
    EXPECT_EQ(left_pad("abc", -1), "abc");
}

TEST(StringUtils, TrimIndent)
{
    // The first text line sets the indentation, here four blanks; the empty line between is exempt
    // from it.
    EXPECT_EQ(trim_indent("\n    foo\n\n    bar\n  "), "foo\n\nbar");
    EXPECT_EQ(error_of([] { trim_indent("\n    foo\n  bar"); }),
              "inconsistent indentation in the string");
    EXPECT_EQ(trim_indent(""), "");
    EXPECT_EQ(trim_indent("\n \n\t"), "");
    EXPECT_EQ(trim_indent("\tx\n\ty"), "x\ny");
}

// Whatever the bytes, the quoted text reads back through a real shell as
// exactly the original string. One shell runs every case, each a separate
// `printf %s <quoted>` command followed by a NUL separator.
TEST(StringUtils, ShellQuotingSurvivesRealShell)
{
    // The fixed seed gives the same texts on each run.
    std::mt19937 rng(4242);
    const std::string specials = "'\"\\$`!*?[]{}()<>|&;# \t\n~=%";
    std::vector<std::string> texts{"", "'", "''", "\\'", "$(echo x)", "a\nb", "\xff\xfe'"};
    for (int round = 0; round < 300; ++round)
    {
        std::string text;
        const int length = rng() % 40;
        for (int i = 0; i < length; ++i)
        {
            // None of the three branches can give a zero byte, which is kept for the separator.
            switch (rng() % 3)
            {
            case 0:
                text += specials[rng() % specials.size()];
                break;
            case 1:
                text += (char)(0x80 + rng() % 0x80);
                break; // invalid UTF-8 on its own
            default:
                text += (char)(1 + rng() % 0x7f);
                break;
            }
        }
        texts.push_back(text);
    }

    std::string script;
    for (auto& text : texts)
    {
        const String quoted = shell_quote(StringView{text.data(), (int)text.size()});
        script += "printf %s " + std::string(quoted.c_str()) + "\nprintf '\\0'\n";
    }
    const std::string output = run_sh(script.c_str());

    size_t pos = 0;
    for (auto& text : texts)
    {
        const size_t end = output.find('\0', pos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(output.substr(pos, end - pos), text);
        pos = end + 1;
    }
    // Nothing may follow the last separator.
    EXPECT_EQ(pos, output.size());
}
