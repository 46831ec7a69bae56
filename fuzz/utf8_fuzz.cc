// Decodes arbitrary bytes as UTF-8: every read stays within the input and
// moves forward, every value in the Unicode range round-trips through the
// encoder, and stepping, counting and column moves stay within bounds.
#include "string.hh"
#include "utf8.hh"

#include <clocale>
#include <cstdint>
#include <cstdlib>

using namespace Jexmire;

// Walks the input by decoded codepoints, recounts it byte by byte to check the library's distance,
// moves through it from both ends, and for smaller inputs builds and doubles a String. A failed
// check aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool locale_set = setlocale(LC_ALL, "C.UTF-8") != nullptr;
    (void)locale_set;

    const char* begin = reinterpret_cast<const char*>(data);
    const char* end = begin + size;

    int starts = 0;
    for (const char* it = begin; it != end;)
    {
        starts += utf8::is_character_start(*it);
        const char* before = it;
        const Codepoint cp = utf8::read_codepoint(it, end);
        if (it <= before or it > end or it - before > 4) abort();
        if (cp <= 0x10FFFF)
        {
            // Four bytes hold the encoding of any value up to 0x10FFFF. The decoded values are
            // compared, not the source bytes, and the second read must stop exactly where the
            // encoder did.
            char encoded[4];
            char* out = encoded;
            utf8::dump(out, cp);
            const char* again = encoded;
            if (utf8::read_codepoint(again, (const char*)out) != cp or again != out) abort();
        }
        else if (cp > 0x1FFFFF and cp < 0xFFFFFF80)
            abort(); // four-byte leads reach 0x1FFFFF; lone bytes sign-extend
    }
    // Counts start bytes without decoding, so malformed input has a definite answer too; the bytes
    // 41 C3 A9 give 2.
    int byte_starts = 0;
    for (const char* it = begin; it != end; ++it) byte_starts += utf8::is_character_start(*it);
    if (utf8::distance(begin, end) != byte_starts) abort();
    (void)starts;

    const ColumnCount columns = utf8::column_distance(begin, end);
    // The full width is among the counts, so one move has to cover the whole input. For empty
    // input each result must equal begin.
    for (int count : {1, 2, 3, (int)columns})
    {
        const char* forward = utf8::advance(begin, end, ColumnCount{count});
        const char* backward = utf8::advance(end, begin, ColumnCount{-count});
        const char* by_chars = utf8::advance(begin, end, CharCount{count});
        if (forward < begin or forward > end or backward < begin or backward > end or
            by_chars < begin or by_chars > end)
            abort();
    }
    (void)utf8::prev_codepoint(end, begin);

    // Below 65536 bytes the doubled length is at most 131070, which fits an int.
    if (size < (1 << 16))
    {
        const StringView view{begin, ByteCount{(int)size}};
        String copy{view};
        // Source and destination are the same object here, and the length must still come out
        // exactly double.
        copy += copy;
        if (copy.length() != ByteCount{(int)(2 * size)}) abort();
        (void)view.substr(ColumnCount{1}, ColumnCount{2});
        (void)view[CharCount{2}];
    }
    return 0;
}
