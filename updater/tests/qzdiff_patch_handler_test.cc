// The QZDIFF10 handler against hand-made patches (bounds, header checks, the
// size of the result), a naive applier on many random small patches, and real
// pairs diffed by the bsdiff tool, converted, and compared with bspatch.
#include "qzdiff_writer.hh"

#include "error_numbers.hh"
#include "temp_directory.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qzdiff_test;

namespace
{

// Checks the QZDIFF10 handler from three sides: its CRC against a bit-by-bit one, its checks of
// headers and control triples against small hand-built patches, and its results against a naive
// applier and bspatch. Apart from a few tests that drive the handler directly, patches go through
// run_patch, which puts the patch in an anonymous file, calls ReadHeader and goes on to Apply only
// after UPDATE_OK. The random tests use fixed seeds, so a failing round comes back on the next
// run.
struct Outcome
{
    int header = -1;
    // Stays -1 when ReadHeader refuses the patch, because Apply is then not called.
    int apply = -1;
    std::string output;
};

// With out null the result goes to a temporary file and comes back in output. A caller that passes
// its own stream keeps ownership of it, and output stays empty.
Outcome run_patch(const std::string& patch, const std::string& source, FILE* out = nullptr)
{
    Outcome outcome;
    FILE* in = stream_of(patch);
    const bool own_out = out == nullptr;
    if (own_out) out = tmpfile();
    BsdiffPatchHandler handler;
    outcome.header = handler.ReadHeader(in);
    if (outcome.header == UPDATE_OK)
        outcome.apply =
            handler.Apply(reinterpret_cast<const uint8_t*>(source.data()), source.size(), out);
    if (own_out)
    {
        // contents_of flushes and rewinds the stream before reading, so it has to run before
        // fclose, which deletes the temporary file.
        outcome.output = contents_of(out);
        fclose(out);
    }
    fclose(in);
    return outcome;
}

// Bit by bit, straight from the definition.
uint32_t bitwise_crc32(const uint8_t* p, size_t n)
{
    // The register starts as all ones and is inverted at the end, so no input at all gives
    // ~0xFFFFFFFF = 0. Each byte enters at the top and bits leave from the top, hence the left
    // shifts.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
    {
        crc ^= uint32_t(p[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return ~crc;
}

// Eight offsets cover each alignment to an 8-byte word, and the lengths run from 0 up to what is
// left of the 300 bytes, so an implementation that takes several bytes at a time has its unaligned
// head and tail checked too.
TEST(QzdiffCrc, AgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> data(300);
    for (uint8_t& b : data) b = uint8_t(rng());
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length = 0; offset + length <= data.size(); ++length)
            ASSERT_EQ(qzdiff_crc32(data.data() + offset, length),
                      bitwise_crc32(data.data() + offset, length))
                << "offset " << offset << " length " << length;
}

TEST(QzdiffCrc, IsTheMostSignificantBitFirstCrc32)
{
    const std::string check = "123456789";
    EXPECT_EQ(qzdiff_crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()),
              0xFC891918u);
    EXPECT_EQ(qzdiff_crc32(nullptr, 0), 0u);
    // Starts at a value that is not the expected CRC, so a ComputeCrc that returned UPDATE_OK
    // without storing anything would be noticed.
    uint32_t crc = 1;
    BsdiffPatchHandler handler;
    EXPECT_EQ(
        handler.ComputeCrc(reinterpret_cast<const uint8_t*>(check.data()), check.size(), &crc),
        UPDATE_OK);
    EXPECT_EQ(crc, 0xFC891918u);
}

TEST(QzdiffHeader, ReadsTheSixNumbers)
{
    PatchPlan plan{"abcdef", {{3, 2, 1}}, std::string(3, '\0'), "XY"};
    const std::string patch = write_patch(plan);
    FILE* in = stream_of(patch);
    BsdiffPatchHandler handler;
    ASSERT_EQ(handler.ReadHeader(in), UPDATE_OK);
    // The tag takes 8 bytes and the six numbers 4 each, 8 + 24 = 32, so the stream now stands at
    // the control block.
    EXPECT_EQ(ftell(in), 32);
    EXPECT_EQ(handler.GetSourceSize(), 6u);
    // The plan overrides no field, so write_patch derives them: the result size is x + y = 3 + 2 =
    // 5, and the one triple makes a control block of 3 * 4 = 12 bytes.
    EXPECT_EQ(handler.GetDestSize(), 5u);
    EXPECT_EQ(handler.GetSourceCrc(), qzdiff_crc32(reinterpret_cast<const uint8_t*>("abcdef"), 6));
    EXPECT_EQ(handler.header().cblen, 12u);
    EXPECT_EQ(handler.Release(), UPDATE_OK);
    fclose(in);
}

TEST(QzdiffHeader, RefusesWhatIsNotAUsablePatch)
{
    // 48 bytes in all: 32 of header, 12 of control, 3 of diff and 1 of extra. The cases cut or
    // extend this patch, so that each differs from a good one in a single way.
    const std::string good = write_patch({"abc", {{3, 1, 0}}, std::string(3, '\1'), "d"});
    std::string bad_tag = good;
    bad_tag[7] = '1';
    struct Case
    {
        const char* what;
        std::string patch;
        int expected;
    } cases[] = {
        {"empty file", "", READ_ERROR},
        {"shorter than the header", good.substr(0, 31), READ_ERROR},
        {"wrong tag", bad_tag, UNUSABLE_PATCH_ERROR},
        {"one byte short of its blocks", good.substr(0, good.size() - 1), UNUSABLE_PATCH_ERROR},
        {"one byte more than its blocks", good + "z", UNUSABLE_PATCH_ERROR},
        {"control block beyond the file",
         write_patch({"", {}, "", "", 0, -1, -1, std::string(4, '\0')}).substr(0, 34),
         UNUSABLE_PATCH_ERROR},
        {"header only, lengths 0", write_patch({"", {}, "", ""}), UPDATE_OK},
    };
    // Only the header status is compared. A file too short for the header is a READ_ERROR, while a
    // complete header that does not fit the file is an UNUSABLE_PATCH_ERROR.
    for (const Case& c : cases) EXPECT_EQ(run_patch(c.patch, "abc").header, c.expected) << c.what;
}

TEST(QzdiffHeader, RefusesBlockLengthsThatWrapAround)
{
    // The lengths add up to the file's size only modulo 2^32.
    std::string patch = "QZDIFF10";
    // The last three numbers are the block lengths. 32 + 0xFFFFFFFF + 2 + 0 is 2^32 + 33, which
    // 32-bit arithmetic cuts to 33, exactly the file's size with the one byte added below. The sum
    // has to be made in a wider type to be refused.
    for (uint32_t v : {0u, 0u, 0u, 0xFFFFFFFFu, 2u, 0u}) put_be32(patch, v);
    patch += "z";
    EXPECT_EQ(run_patch(patch, "").header, UNUSABLE_PATCH_ERROR);
}

// Each triple copies x source bytes with the diff bytes added, inserts y extra bytes, then moves
// the source position by z. For {2, 3, 4} and {2, 0, 0} that is "01", "abc", a move from 2 to 6,
// then "67". A position equal to the source size is allowed, one beyond it is not, even when no
// later triple reads there.
TEST(QzdiffApply, HandMadePatches)
{
    const std::string src = "0123456789";
    const std::string zeros(10, '\0');
    struct Case
    {
        const char* what;
        PatchPlan plan;
        int expected;
        std::string output; // what was written, also on failure
    } cases[] = {
        {"all lengths 0 makes an empty file", {"", {}, "", ""}, UPDATE_OK, ""},
        {"copy with add", {src, {{4, 0, 0}}, std::string("\1\1\1\1", 4), ""}, UPDATE_OK, "1234"},
        {"insert then copy after a seek",
         {src, {{2, 3, 4}, {2, 0, 0}}, std::string(4, '\0'), "abc"},
         UPDATE_OK,
         "01abc67"},
        {"a backward seek re-reads the source",
         {src, {{3, 0, -3}, {3, 0, 0}}, std::string(6, '\0'), ""},
         UPDATE_OK,
         "012012"},
        {"seek to the exact end",
         {src, {{2, 0, 8}, {0, 1, 0}}, zeros.substr(0, 2), "!"},
         UPDATE_OK,
         "01!"},
        {"seek one past the end",
         {src, {{2, 0, 9}, {0, 1, 0}}, zeros.substr(0, 2), "!"},
         UNUSABLE_PATCH_ERROR,
         "01"},
        {"seek before the start",
         {src, {{2, 0, -3}}, zeros.substr(0, 2), ""},
         UNUSABLE_PATCH_ERROR,
         "01"},
        {"x past the remaining source is refused before writing",
         {src, {{3, 0, 5}, {3, 0, 0}}, zeros.substr(0, 6), ""},
         UNUSABLE_PATCH_ERROR,
         "012"},
        {"x past the remaining diff data",
         {src, {{5, 0, 0}}, zeros.substr(0, 4), ""},
         UNUSABLE_PATCH_ERROR,
         ""},
        {"y past the remaining extra data",
         {src, {{1, 3, 0}}, zeros.substr(0, 1), "ab"},
         UNUSABLE_PATCH_ERROR,
         "0"},
        {"control block of 13 bytes",
         {src, {}, "", "", 0, -1, -1, std::string(13, '\0')},
         UNUSABLE_PATCH_ERROR,
         ""},
        {"a result shorter than announced is an error",
         {src, {{4, 0, 0}}, zeros.substr(0, 4), "", 5},
         UNUSABLE_PATCH_ERROR,
         "0123"},
        {"no control data but a size announced", {src, {}, "", "", 3}, UNUSABLE_PATCH_ERROR, ""},
        {"a result longer than announced stops at the size",
         {src, {{4, 0, 0}, {2, 0, 0}}, zeros.substr(0, 6), "", 5},
         UNUSABLE_PATCH_ERROR,
         "0123"},
    };
    for (const Case& c : cases)
    {
        const Outcome o = run_patch(write_patch(c.plan), c.plan.source);
        EXPECT_EQ(o.header, UPDATE_OK) << c.what;
        EXPECT_EQ(o.apply, c.expected) << c.what;
        // The partial output pins the order of the checks: a bad x writes nothing of its triple,
        // while a bad y or z is found after the x bytes are out. With 5 bytes announced, {4, 0, 0}
        // and {2, 0, 0} leave "0123", not a fifth byte.
        EXPECT_EQ(o.output, c.output) << c.what;
    }
}

TEST(QzdiffApply, BlocksShorterThanTheStreamSaysFailToRead)
{
    // ReadHeader checked the size; the file then loses its tail (beyond what
    // the stream has buffered).
    const std::string patch = write_patch({"", {{0, 100000, 0}}, "", std::string(100000, 'e')});
    FILE* in = stream_of(patch);
    BsdiffPatchHandler handler;
    ASSERT_EQ(handler.ReadHeader(in), UPDATE_OK);
    // Cuts the file beneath the open stream, far past any usual stdio buffer, so the extra data
    // runs out in the middle. Data missing from the file is a READ_ERROR, unlike a triple that
    // asks for more than its block holds.
    ASSERT_EQ(ftruncate(fileno(in), 50000), 0);
    FILE* out = tmpfile();
    EXPECT_EQ(handler.Apply(nullptr, 0, out), READ_ERROR);
    fclose(out);
    fclose(in);
}

TEST(QzdiffApply, AnOutputThatRefusesWritesFails)
{
    // Writes to this device fail with "no space left". The five bytes of the result fit in the
    // stream's buffer, so the failure normally shows only on a flush; checking fwrite alone would
    // miss it.
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    const std::string patch = write_patch({"abc", {{3, 2, 0}}, std::string(3, '\0'), "de"});
    EXPECT_EQ(run_patch(patch, "abc", full).apply, PATCH_WRITE_ERROR);
    fclose(full);
}

// Straightforward applier over strings; "" with ok false on any refusal.
std::string naive_apply(const PatchPlan& s, size_t dlen, bool& ok)
{
    std::string out;
    size_t pos = 0, dpos = 0, epos = 0;
    ok = false;
    for (const Triple& t : s.triples)
    {
        // x is checked against source, diff and announced size before a byte is added, and y only
        // after the copy. On a refusal the bytes made so far are returned, and they must equal
        // what the handler wrote.
        if (pos + t.x > s.source.size() || dpos + t.x > s.diff.size()) return out;
        if (out.size() + t.x > dlen) return out;
        for (uint32_t i = 0; i < t.x; ++i) out += char(s.source[pos + i] + s.diff[dpos + i]);
        if (epos + t.y > s.extra.size() || out.size() + t.y > dlen) return out;
        out += s.extra.substr(epos, t.y);
        // Signed and 64 bits wide, so that a seek before the start shows as a negative number
        // instead of wrapping: position 2 with x = 0 and z = -3 gives -1.
        long long next = (long long)pos + t.x + t.z;
        if (next < 0 || next > (long long)s.source.size()) return out;
        pos = size_t(next);
        dpos += t.x;
        epos += t.y;
    }
    // A result shorter than announced is a failure too. Diff or extra bytes left unused are not.
    ok = out.size() == dlen;
    return out;
}

TEST(QzdiffApply, AgreesWithANaiveApplierOnRandomPatches)
{
    std::mt19937 rng(20261216);
    auto bytes = [&](size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += char(rng());
        return s;
    };
    for (int round = 0; round < 3000; ++round)
    {
        PatchPlan plan;
        // Blocks of at most 39 bytes against up to five triples of at most 19 + 19 bytes give a
        // mix of patches that fit and patches that overrun one of their blocks.
        plan.source = bytes(rng() % 40);
        plan.diff = bytes(rng() % 40);
        plan.extra = bytes(rng() % 40);
        const int count = int(rng() % 6);
        uint64_t produced = 0;
        for (int i = 0; i < count; ++i)
        {
            Triple t{uint32_t(rng() % 20), uint32_t(rng() % 20), int32_t(rng() % 41) - 20};
            produced += t.x + t.y;
            plan.triples.push_back(t);
        }
        // About one round in eight may announce a size one too small or one too large. The size is
        // kept from going below 0, since a negative dest_size would make write_patch derive it.
        const int64_t skew = rng() % 8 == 0 ? int64_t(rng() % 3) - 1 : 0;
        const size_t dlen = size_t(std::max<int64_t>(0, int64_t(produced) + skew));
        plan.dest_size = int64_t(dlen);

        bool ok = false;
        const std::string expected = naive_apply(plan, dlen, ok);
        const Outcome o = run_patch(write_patch(plan), plan.source);
        ASSERT_EQ(o.header, UPDATE_OK);
        ASSERT_EQ(o.apply, ok ? UPDATE_OK : UNUSABLE_PATCH_ERROR) << "round " << round;
        ASSERT_EQ(o.output, expected) << "round " << round;
    }
}

class QzdiffRealPairs : public ::testing::Test
{
protected:
    // Diffs the pair with bsdiff, converts the patch, applies it with the
    // handler and with bspatch; both must give back the new file.
    void check_pair(const std::string& old_data, const std::string& new_data)
    {
        const std::string old_path = m_dir + "/old", new_path = m_dir + "/new";
        write_file(old_path, old_data);
        write_file(new_path, new_data);
        const std::string tool =
            std::string("python3 '") + UPDATER_SOURCE_DIR + "/updater/tools/qzdiff_patch.py'";
        // The && chain stops at the first command that fails, and the assertion below then prints
        // it. It needs python3, bsdiff and bspatch on the path.
        const std::string commands =
            "cd '" + m_dir + "' && bsdiff old new raw.bsdiff && " + tool +
            " from-bsdiff old raw.bsdiff patch.qz && bspatch old by-bspatch raw.bsdiff && " + tool +
            " to-bsdiff patch.qz back.bsdiff && bspatch old by-back back.bsdiff";
        ASSERT_EQ(std::system(commands.c_str()), 0) << commands;

        const Outcome o = run_patch(read_file(m_dir + "/patch.qz"), old_data);
        ASSERT_EQ(o.header, UPDATE_OK);
        ASSERT_EQ(o.apply, UPDATE_OK);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, which may be large
        // and binary, on a mismatch.
        EXPECT_TRUE(o.output == new_data) << "handler result differs from the new file";
        EXPECT_TRUE(o.output == read_file(m_dir + "/by-bspatch")) << "differs from bspatch";
        // Converted back, the patch means the same to bspatch.
        EXPECT_TRUE(read_file(m_dir + "/by-back") == new_data) << "reconverted patch differs";
    }

    TempDirectory m_tmp{"qzdiff-pairs"};
    // Must stay below m_tmp: members are initialized in the order they are declared, and this one
    // reads m_tmp.path.
    const std::string m_dir = m_tmp.path;
};

std::string text_version(int version)
{
    std::string text;
    for (int line = 0; line < 3000; ++line)
    {
        if (version == 2 && line % 97 == 5) continue; // dropped lines
        text += "line " + std::to_string(line) + ": the quick brown fox";
        if (version == 2 && line % 41 == 0) text += " jumps over the lazy dog";
        text += '\n';
        if (version == 2 && line % 211 == 0) text += "an inserted paragraph of new text\n";
    }
    return text;
}

TEST_F(QzdiffRealPairs, TwoVersionsOfATextFile)
{
    check_pair(text_version(1), text_version(2));
}

TEST_F(QzdiffRealPairs, TwoRelatedPrograms)
{
    // The two programs of the bsdiff package share most of their code.
    const std::string a = read_file("/usr/bin/bsdiff"), b = read_file("/usr/bin/bspatch");
    // read_file gives an empty string for a file it cannot open, so without the assertions a
    // missing program would pass as an empty input.
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    check_pair(a, b);
    check_pair(b, a);
}

TEST_F(QzdiffRealPairs, RandomDataWithScatteredEdits)
{
    std::mt19937 rng(7);
    std::string old_data(300000, '\0');
    for (char& c : old_data) c = char(rng() % 16); // compressible, like real files
    std::string new_data = old_data;
    // The old bytes are 0 to 15, so one edit always moves a byte to 0x50 to 0x5F; a position drawn
    // twice gets its old value back. The edits come before the insert, which shifts everything
    // after offset 1000 by 19 bytes.
    for (int i = 0; i < 200; ++i) new_data[rng() % new_data.size()] ^= 0x5A;
    new_data.insert(1000, "some inserted bytes");
    new_data.erase(200000, 4000);
    new_data += "a new tail";
    check_pair(old_data, new_data);
}

TEST_F(QzdiffRealPairs, TinyFiles)
{
    check_pair("x", "a file that was one byte before\n");
}

} // namespace
