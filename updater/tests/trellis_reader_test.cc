// The Trellis patch reader: number decoding, the sources' walks, and every
// ERROR text of ReadPatch from a table of malformed patches.
#include "trellis/components/trellis/patch_reader.hh"

#include "tools/trellis_writer.hh"
#include "trellis_test_support.hh"

#include <gtest/gtest.h>

using namespace trellis;
using trellis_writer::Bytes;
using trellis_writer::Element;
using trellis_writer::Header;

namespace
{

// The view points into the vector without owning it, so the vector must outlive the view and must
// not be resized while the view is in use.
ConstBufferView View(const Bytes& bytes)
{
    return ConstBufferView(bytes.data(), bytes.size());
}

// A valid one-element patch: old 16 bytes, new 12 bytes, one equivalence of 8
// bytes at the start and 4 bytes of extra data.
Element ValidElement()
{
    Element element;
    element.old_length = 16;
    element.new_length = 12;
    // The numbers are source offset, destination offset and length: old bytes 4 to 12 are copied
    // to new bytes 0 to 8.
    element.equivalences = {{4, 0, 8}};
    // The reader demands exactly as many extra bytes as the equivalences leave uncovered, here 12
    // - 8 = 4.
    element.extra_data = {1, 2, 3, 4};
    return element;
}

// The new size is a parameter so that a test can make the header disagree with its elements.
// Against the 12 bytes of ValidElement, 11 makes the element reach past the image and 13 leaves
// one byte uncovered.
Header ValidHeader(uint32_t new_size = 12)
{
    Header header;
    header.old_size = 16;
    header.new_size = new_size;
    return header;
}

} // namespace

TEST(TrellisVarInt, DecodesFiveByteFormsAndZigzag)
{
    // Each byte carries seven bits, lowest group first, and its top bit says that another follows:
    // 0x80 0x01 is 0 + (1 << 7) = 128. The fifth byte has room for four bits of a 32-bit value, so
    // 0x0F and 0x1F there both give 0xFFFFFFFF, the excess bit being dropped. A fifth byte that
    // still announces a successor is refused.
    struct Case
    {
        Bytes bytes;
        bool ok;
        uint32_t value;
        // The number of bytes taken from the view. It is compared for successful reads only, so
        // the failing rows hold 0.
        size_t used;
    } cases[] = {
        {{0x00}, true, 0, 1},
        {{0x7F}, true, 127, 1},
        {{0x80, 0x01}, true, 128, 2},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFFFFFF, 5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, true, 0xFFFFFFFF, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x01}, true, 0x10000000, 5},
        {{0x80, 0x80, 0x80, 0x80, 0x80}, false, 0, 0},
        {{0x80, 0x80}, false, 0, 0},
        {{}, false, 0, 0},
    };
    for (const Case& c : cases)
    {
        TrellisLogCapture capture;
        ConstBufferView view = View(c.bytes);
        uint32_t value = 0;
        ASSERT_EQ(ReadVarUInt(&view, &value), c.ok) << c.bytes.size();
        if (c.ok)
        {
            EXPECT_EQ(value, c.value);
            // A successful read moves the front of the view past the number, which lets callers
            // read one number after another from the same view.
            EXPECT_EQ(view.size(), c.bytes.size() - c.used);
            EXPECT_TRUE(capture.errors().empty());
        }
        else
        {
            EXPECT_EQ(view.size(), c.bytes.size()) << "view must stay unchanged";
            // A failed read is captured as two entries, the message and an empty text, and the
            // comparison needs both.
            EXPECT_EQ(capture.errors(),
                      (std::vector<std::string>{"Impossible to read VarUInt from source.", ""}));
        }
    }

    // Zigzag puts the sign in the lowest bit: an even n stands for n / 2 and an odd n for -(n + 1)
    // / 2, so 3 gives -2.
    const std::pair<uint8_t, int32_t> signed_cases[] = {{0, 0}, {1, -1}, {2, 1}, {3, -2}};
    for (auto [byte, expected] : signed_cases)
    {
        Bytes bytes{byte};
        ConstBufferView view = View(bytes);
        // 7 is none of the expected values, so a read that reports success without storing a
        // result is noticed.
        int32_t value = 7;
        ASSERT_TRUE(ReadVarInt(&view, &value));
        EXPECT_EQ(value, expected);
    }
    TrellisLogCapture capture;
    // The top bit of 0x81 announces another byte and there is none. The message names VarInt, so
    // the signed read reports under its own name and not that of the unsigned one.
    Bytes truncated{0x81};
    ConstBufferView view = View(truncated);
    int32_t value = 0;
    EXPECT_FALSE(ReadVarInt(&view, &value));
    EXPECT_EQ(capture.errors(),
              (std::vector<std::string>{"Impossible to read VarInt from source.", ""}));
}

TEST(TrellisSources, WalkEncodedStreamsRepeatedly)
{
    Element element = ValidElement();
    element.old_length = 100;
    element.new_length = 40;
    // Destinations ascend with gaps between them, while the second source, 3, lies before the end
    // of the first at 15, so a source may move backwards.
    element.equivalences = {{10, 0, 5}, {3, 8, 6}, {50, 20, 10}};
    // The equivalences cover 5 + 6 + 10 = 21 of the 40 new bytes, which leaves 19 for the extra
    // data.
    element.extra_data.assign(19, 0);
    element.raw_deltas = {{0, 1}, {7, 0xFF}, {20, 3}};
    element.reference_deltas = {0, -3, 7};
    // The targets of a pool ascend. 5 and 6 are direct neighbours, the closest that two different
    // targets can be.
    element.extra_targets = {{2, {5, 6, 100}}};
    Header header;
    header.old_size = 100;
    header.new_size = 40;
    // The encoded bytes stay in a named vector because the sources below walk them after ReadPatch
    // has returned.
    Bytes patch = trellis_writer::EncodePatch(header, {element});

    std::optional<TrellisPatch> read = ReadPatch(View(patch));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->elements.size(), 1u);
    const PatchElement& got = read->elements[0];
    // Each call of GetEquivalenceSource starts a new walk from the first range. The second pass
    // would come up short if walking consumed the element's own data.
    for (int pass = 0; pass < 2; ++pass)
    {
        EquivalenceSource equivalences = got.GetEquivalenceSource();
        for (const Equivalence& expected : element.equivalences)
            EXPECT_EQ(equivalences.GetNext(), expected);
        EXPECT_FALSE(equivalences.GetNext());
        // GetNext gives nothing both at the end and at unreadable data. Exhausted tells the two
        // apart: it is true only when the streams have been used up.
        EXPECT_TRUE(equivalences.Exhausted());
    }
    RawDeltaSource raw = got.GetRawDeltaSource();
    for (const auto& expected : element.raw_deltas)
    {
        std::optional<RawDeltaUnit> unit = raw.GetNext();
        ASSERT_TRUE(unit);
        EXPECT_EQ(unit->copy_offset, expected.copy_offset);
        // The cast compares both sides as unsigned bytes, so 0xFF matches whether or not diff is a
        // signed type.
        EXPECT_EQ(static_cast<uint8_t>(unit->diff), expected.diff);
    }
    EXPECT_FALSE(raw.GetNext());
    ReferenceDeltaSource references = got.GetReferenceDeltaSource();
    for (int32_t expected : element.reference_deltas) EXPECT_EQ(references.GetNext(), expected);
    EXPECT_FALSE(references.GetNext());
    std::optional<ExtraTargetSource> targets = got.GetExtraTargetSource(2);
    ASSERT_TRUE(targets);
    for (uint32_t expected : {5u, 6u, 100u}) EXPECT_EQ(targets->GetNext(), expected);
    EXPECT_FALSE(targets->GetNext());
    // A pool without a list in the patch gives no source at all, which differs from a source that
    // has no targets.
    EXPECT_FALSE(got.GetExtraTargetSource(3));
}

TEST(TrellisSources, ZeroDiffEndsRawDeltaAndOverflowStops)
{
    // The first pair has a difference of 0, which would change no byte and is refused. The pair
    // (0, 5) behind it is not reached, so the source is not exhausted either.
    Bytes gaps{0, 0}, diffs{0, 5};
    RawDeltaSource raw(View(gaps), View(diffs));
    EXPECT_FALSE(raw.GetNext());
    EXPECT_FALSE(raw.Exhausted());

    // A target of 0xFFFFFFFF cannot be followed: the source stops.
    Bytes targets;
    trellis_writer::PutVarUInt(targets, 0xFFFFFFFF);
    trellis_writer::PutVarUInt(targets, 0);
    ExtraTargetSource extra(View(targets));
    EXPECT_FALSE(extra.GetNext());
    // The second call must not carry on with the readable 0 that follows.
    EXPECT_FALSE(extra.GetNext());

    // A source delta below 0 yields nothing.
    Bytes src, dst, length;
    // The first source offset is counted from 0, so a delta of -1 would place it before the image,
    // although destination and length are readable.
    trellis_writer::PutVarInt(src, -1);
    trellis_writer::PutVarUInt(dst, 0);
    trellis_writer::PutVarUInt(length, 1);
    EquivalenceSource equivalences(View(src), View(dst), View(length));
    EXPECT_FALSE(equivalences.GetNext());
}

TEST(TrellisReadPatch, AcceptsEmptyAndValidPatches)
{
    TrellisLogCapture capture;
    // With a new size of 0 there is nothing to cover, so a patch without elements is complete. The
    // same empty list under ValidHeader is refused in the next test.
    Header empty;
    std::optional<TrellisPatch> read = ReadPatch(View(trellis_writer::EncodePatch(empty, {})));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->elements.empty());

    Element dex = ValidElement();
    dex.exe_type = kExeTypeDex;
    // The reader compares an element's version with the one its executable type requires, which
    // for Dex is 65535. ValidElement's default version would be refused here.
    dex.version = 0xFFFF;
    read = ReadPatch(View(trellis_writer::EncodePatch(ValidHeader(), {dex})));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->elements[0].exe_type(), kExeTypeDex);
    EXPECT_TRUE(capture.errors().empty());
}

TEST(TrellisReadPatch, ReportsEachMalformation)
{
    struct Case
    {
        // The single error line expected. The reader stops at the first fault, so each patch must
        // be sound up to the spot that its message names.
        const char* message;
        Bytes patch;
    };
    // Encodes a valid element after one change to it, so a row of the table shows nothing but its
    // fault. The header can be replaced as well.
    auto patch_with = [](auto change_element, Header header = ValidHeader())
    {
        Element element = ValidElement();
        change_element(element);
        return trellis_writer::EncodePatch(header, {element});
    };
    // The bytes are taken by value, so shortening them leaves the valid patch intact for the other
    // rows.
    auto cut = [](Bytes bytes, size_t size)
    {
        bytes.resize(size);
        return bytes;
    };
    const Bytes valid = patch_with([](Element&) {});
    Header bad_magic = ValidHeader();
    bad_magic.magic = 0x12345678;
    Header bad_major = ValidHeader();
    bad_major.major_version = 3;
    Bytes header_only;
    // Exactly 24 bytes: the header reads completely and the element count that should follow is
    // missing.
    trellis_writer::EncodeHeader(header_only, ValidHeader());
    Element second = ValidElement();
    // The first element ends at 12 and this one starts at 14. Together they reach the new size of
    // 20, but elements must follow each other without a gap.
    second.new_offset = 14;
    second.new_length = 6;
    second.equivalences = {};
    // Without equivalences, all six new bytes have to come from the extra data.
    second.extra_data.assign(6, 0);
    Bytes trailing = valid;
    trailing.push_back(0);
    // A count far beyond what the bytes can hold reserves nothing up front.
    Bytes huge_count = valid;
    // Bytes 24 to 27 are the element count, now 0xFFFFFFFF. The one real element still reads, and
    // the attempt to read a second finds no bytes left.
    for (size_t i = 24; i < 28; ++i) huge_count[i] = 0xFF;
    // The first element's fixed part: header 24 + count 4 + match 22.
    const size_t streams = 24 + 4 + 22;

    const Case cases[] = {
        {"Impossible to read header from source.", cut(valid, 23)},
        {"Patch contains invalid magic.", trellis_writer::EncodePatch(bad_magic, {})},
        {"Patch major version doesn't match. Expected: 2, Actual: 3.",
         trellis_writer::EncodePatch(bad_major, {})},
        {"Impossible to read element_count from source.", header_only},
        {"Impossible to read ElementMatch from source.", cut(valid, streams - 1)},
        {"Impossible to read ElementMatch from source.", huge_count},
        {"Invalid ExecutableType found.", patch_with([](Element& e) { e.exe_type = 0x41414141; })},
        {"Element version doesn't match. Expected: 65535, Actual: 1.",
         patch_with([](Element& e) { e.exe_type = kExeTypeDex; })},
        {"Element version doesn't match. Expected: 1, Actual: 2.",
         patch_with([](Element& e) { e.version = 2; })},
        {"Empty patch element found.", patch_with([](Element& e) { e.old_length = 0; })},
        {"Empty patch element found.", patch_with([](Element& e) { e.new_length = 0; })},
        {"Impossible to read buffer size from source.", cut(valid, streams + 2)},
        {"Impossible to read buffer content from source.", cut(valid, streams + 4)},
        {"Out of bounds equivalence detected.", patch_with(
                                                    [](Element& e) {
                                                        // 12 + 5 = 17 passes the old length of 16, while the
                                                        // destination stays within bounds.
                                                        e.equivalences = {{12, 0, 5}};
                                                    })},
        {"Out of bounds equivalence detected.", patch_with(
                                                    [](Element& e) {
                                                        // Here the destination is at fault: 8 + 5 = 13
                                                        // passes the new length of 12.
                                                        e.equivalences = {{0, 8, 5}};
                                                    })},
        {"Out of bounds equivalence detected.", patch_with(
                                                    [](Element& e) {
                                                        // A range of length 0 covers no bytes, but its start
                                                        // at 12 is already the end of the new element, and
                                                        // that is refused too.
                                                        e.equivalences = {{0, 0, 8}, {0, 12, 0}};
                                                    })},
        {"Incorrect amount of extra_data.", patch_with([](Element& e) { e.extra_data = {1}; })},
        // The second range would start before the first ends: its destination
        // cannot be decoded, the walk ends and the extra data is short.
        {"Incorrect amount of extra_data.", patch_with(
                                                [](Element& e)
                                                {
                                                    e.equivalences = {{0, 0, 8}, {0, 4, 4}};
                                                    // The two lengths add up to 12, which would need no
                                                    // extra data. As only the first range is decoded, 4
                                                    // bytes are expected and none are there.
                                                    e.extra_data = {};
                                                })},
        {"Impossible to read pool_count from source.", cut(valid, valid.size() - 1)},
        {"Impossible to read pool_tag from source.",
         [&]
         {
             // The last four bytes are the little-endian pool_count, so the byte at size - 4 is
             // its lowest.
             Bytes bytes = valid;
             bytes[bytes.size() - 4] = 1; // pool_count 1, no tag follows
             return bytes;
         }()},
        {"Invalid pool_tag encountered in ExtraTargetList.", patch_with(
                                                                 [](Element& e) {
                                                                     e.extra_targets = {{0xFF, {}}};
                                                                 })},
        {"Multiple ExtraTargetList found for the same pool_tag.",
         patch_with(
             [](Element& e) {
                 e.extra_targets = {{3, {1}}, {3, {2}}};
             })},
        {"Invalid element encountered.", patch_with([](Element& e) { e.old_offset = 1; })},
        {"Invalid element encountered.", patch_with([](Element&) {}, ValidHeader(11))},
        {"Invalid element encountered.",
         trellis_writer::EncodePatch(ValidHeader(20), {ValidElement(), second})},
        {"Patch elements don't fully cover new image file.",
         patch_with([](Element&) {}, ValidHeader(13))},
        {"Patch elements don't fully cover new image file.",
         trellis_writer::EncodePatch(ValidHeader(), {})},
        {"Patch was not fully consumed.", trailing},
    };
    for (const Case& c : cases)
    {
        TrellisLogCapture capture;
        EXPECT_FALSE(ReadPatch(View(c.patch))) << c.message;
        // Comparing the whole list also fails if one malformation is reported twice or causes a
        // second message.
        EXPECT_EQ(capture.errors(), std::vector<std::string>{c.message}) << c.message;
    }
}

TEST(TrellisReadPatch, UnreadableEquivalenceEndsTheCheckWalk)
{
    // The reader stops its walk at an unreadable number and goes on; the apply
    // rejects the element later because the stream is not consumed.
    Element element = ValidElement();
    // A lone 0x80 announces another byte that does not exist, so not even the first length can be
    // read.
    element.equivalence_length = Bytes{0x80};
    // The walk yields no range and therefore covers nothing, so all 12 new bytes have to be extra
    // data for the size check to pass.
    element.extra_data.assign(12, 0);
    TrellisLogCapture capture;
    std::optional<TrellisPatch> read =
        ReadPatch(View(trellis_writer::EncodePatch(ValidHeader(), {element})));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->elements[0].GetEquivalenceSource().Exhausted());
}
