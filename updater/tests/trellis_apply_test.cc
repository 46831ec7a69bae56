// Applying raw-data elements: round trips through the test writer on real
// file pairs, the apply's error texts, and the projection and target lookups
// of reference correction.
#include "trellis/components/trellis/trellis_apply.hh"

#include "trellis/components/trellis/patch_reader.hh"
#include "tools/trellis_writer.hh"
#include "trellis_test_support.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

using namespace trellis;
using trellis_writer::Bytes;
using trellis_writer::Element;
using trellis_writer::Header;

namespace
{

// Reads the patch and applies every element into a buffer of the new size;
// false when reading or any element fails.
bool ApplyPatch(const Bytes& patch_bytes, const Bytes& old_file, Bytes* new_file)
{
    // ReadPatch gives no value for bytes it cannot parse, which the next check turns into false
    // together with a size mismatch.
    std::optional<TrellisPatch> patch =
        ReadPatch(ConstBufferView(patch_bytes.data(), patch_bytes.size()));
    // The element ranges are used below as plain offsets into old_file, so a buffer of another
    // length than the header names is refused before any pointer is formed from them.
    if (!patch || patch->header.old_size != old_file.size()) return false;
    // The filler makes gaps visible: a byte that no element writes stays 0xCD and shows up when
    // the caller compares the result, where zeros could pass for real content.
    new_file->assign(patch->header.new_size, 0xCD);
    for (const PatchElement& element : patch->elements)
    {
        // Each element sees just its own slice of both files, so the offsets inside its
        // equivalences count from the start of that slice and not from the start of the file.
        const ElementMatch& match = element.element_match();
        if (!ApplyElement(element.exe_type(),
                          ConstBufferView(old_file.data() + match.old_offset, match.old_length),
                          element,
                          MutableBufferView(new_file->data() + match.new_offset, match.new_length)))
            return false;
    }
    return true;
}

// Makes a patch with the given number of elements, applies it through ApplyPatch and compares the
// result. The assertion inside ends this helper and not the calling test, so a caller that runs
// several round trips goes on to the next one.
void ExpectRoundTrip(const Bytes& old_file, const Bytes& new_file, uint32_t elements,
                     bool expect_raw_delta = false)
{
    // Set up before the patch is made, so that errors logged by the writer's calls as well as by
    // the apply count against the run.
    TrellisLogCapture capture;
    Bytes patch = trellis_writer::MakePatch(old_file, new_file, elements);
    Bytes result;
    ASSERT_TRUE(ApplyPatch(patch, old_file, &result));
    // Compared as a bool, so a mismatch in a large file prints no bytes.
    EXPECT_TRUE(result == new_file);
    EXPECT_TRUE(capture.errors().empty());
    EXPECT_LT(patch.size(), new_file.size()) << "the matcher found nothing to reuse";
    if (expect_raw_delta)
    {
        // The patch is not taken apart to look for raw deltas. Instead the whole files are matched
        // once more as a single element, whose raw_deltas list can be inspected directly.
        Element element =
            trellis_writer::MatchElement(old_file.data(), static_cast<uint32_t>(old_file.size()),
                                         new_file.data(), static_cast<uint32_t>(new_file.size()));
        EXPECT_FALSE(element.raw_deltas.empty());
    }
}

// Compiles a small C program, with a changed constant and message, into path.
void CompileProgram(const std::string& directory, int version, const std::string& output)
{
    // The version goes into the file name, so the sources of two builds can lie in the same
    // directory.
    const std::string source = directory + "/program" + std::to_string(version) + ".c";
    // The stream is a temporary that is closed at the end of this statement, so the source is
    // completely on disk before the compiler starts. Version 1 puts 7 in the table and version 2
    // puts 14, and version 2 also has one more call, so both data and code differ and the code
    // after the call moves.
    std::ofstream(source) << "#include <stdio.h>\n"
                             "static int table[] = {1, 2, 3, "
                          << version * 7
                          << "};\n"
                             "int main(int argc, char** argv) {\n"
                             "  int sum = 0;\n"
                             "  for (int i = 0; i < 4; ++i) sum += table[i] * argc;\n"
                             "  printf(\"version "
                          << version << ": %d %s\\n\", sum, argv[0]);\n"
                          << (version > 1 ? "  puts(\"an added line\");\n" : "")
                          << "  return 0;\n}\n";
    const std::string command = "cc -O1 -o " + output + " " + source;
    // A failed build ends this function but not the test that called it, which is why the caller
    // checks the programs it reads back.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

} // namespace

// Uses two related licence texts that Debian-style systems install. On a system without them the
// emptiness checks fail the test, since round trips on empty files would show nothing.
TEST(TrellisRoundTrip, TextFileVersions)
{
    const Bytes gpl2 = TrellisReadFile("/usr/share/common-licenses/GPL-2");
    const Bytes gpl3 = TrellisReadFile("/usr/share/common-licenses/GPL-3");
    ASSERT_FALSE(gpl2.empty());
    ASSERT_FALSE(gpl3.empty());
    // Both directions are run, with different element counts: first the whole file as one element,
    // then the other way round split in three.
    ExpectRoundTrip(gpl2, gpl3, 1);
    ExpectRoundTrip(gpl3, gpl2, 3);
    // Near matches: a few changed bytes inside long equal runs.
    Bytes edited = gpl3;
    // Flips one bit at 100, 1097, 2094 and so on, which leaves 996 equal bytes between two
    // changes. A matcher that goes on across such a single difference has to record it as a raw
    // delta, and that is what the last argument below asks for.
    for (size_t i = 100; i < edited.size(); i += 997) edited[i] ^= 0x20;
    ExpectRoundTrip(gpl3, edited, 2, true);
}

// The same round trip on compiled programs, where a small source change moves addresses all over
// the file. The data is still treated as raw bytes here. Going from new to old as well covers code
// that disappears besides code that is added.
TEST(TrellisRoundTrip, ProgramBuilds)
{
    TempDirectory directory{"trellis-test"};
    CompileProgram(directory.path, 1, directory.path + "/old");
    CompileProgram(directory.path, 2, directory.path + "/new");
    const Bytes old_program = TrellisReadFile(directory.path + "/old");
    const Bytes new_program = TrellisReadFile(directory.path + "/new");
    ASSERT_FALSE(old_program.empty());
    // Equal builds would make the round trips trivial, so the two must differ before they are
    // used.
    ASSERT_NE(old_program, new_program);
    ExpectRoundTrip(old_program, new_program, 1);
    ExpectRoundTrip(new_program, old_program, 2);
}

TEST(TrellisRoundTrip, RandomEdits)
{
    // The fixed seed makes a failure repeatable. The generator's sequence is laid down by the C++
    // standard, and plain remainders are used below because the standard distributions may give
    // different numbers in different libraries.
    std::mt19937 random(7);
    Bytes old_file(20000);
    for (uint8_t& byte : old_file) byte = static_cast<uint8_t>(random());
    for (int trial = 0; trial < 20; ++trial)
    {
        Bytes new_file = old_file;
        for (int edit = 0; edit < 10; ++edit)
        {
            // The remainder needs a size above zero. Ten edits erase at most 10 * 299 = 2990 of
            // the 20000 bytes, so at least 17010 are left at this point.
            const size_t at = random() % new_file.size();
            switch (random() % 3)
            {
            case 0:
                new_file[at] = static_cast<uint8_t>(random());
                break;
            case 1:
                // Inserts 1 to 40 copies of one byte. The two random() arguments may be evaluated
                // in either order, so the exact data can differ between compilers, though not
                // between runs of one build.
                new_file.insert(new_file.begin() + at, 1 + random() % 40,
                                static_cast<uint8_t>(random()));
                break;
            default:
                // The end is capped at the end of the file, because at plus up to 299 can lie past
                // it. A draw of 0 erases nothing, which is harmless.
                new_file.erase(new_file.begin() + at,
                               new_file.begin() + std::min(new_file.size(), at + random() % 300));
            }
        }
        // Moves a block from the front to the back, so the matches no longer come in the same
        // order in both files and equivalences have to jump backwards in the old one.
        std::rotate(new_file.begin(), new_file.begin() + random() % new_file.size(),
                    new_file.end());
        // Runs through 1, 2, 3 and 4 elements in turn: trial 3 uses four and trial 4 starts again
        // at one.
        ExpectRoundTrip(old_file, new_file, 1 + trial % 4);
    }
}

namespace
{

// Applies one element given in writer form to old bytes; returns the result
// and collects the ERROR texts.
bool ApplyOne(const Element& element, const Bytes& old_file, Bytes* new_file,
              std::vector<std::string>* errors)
{
    // The header takes its sizes from the real buffer and the element, so the patch is consistent
    // at file level and a refusal comes from what the test changed inside the element.
    Header header;
    header.old_size = static_cast<uint32_t>(old_file.size());
    header.new_size = element.new_length;
    // Capturing starts before the patch is read, so errors from ReadPatch would be in the list as
    // well as those from the apply.
    TrellisLogCapture capture;
    Bytes patch = trellis_writer::EncodePatch(header, {element});
    std::optional<TrellisPatch> read = ReadPatch(ConstBufferView(patch.data(), patch.size()));
    // The fatal assertions of the test library need a void function. This one returns a bool, so
    // the failure is recorded here and the next line leaves by hand.
    EXPECT_TRUE(read);
    if (!read) return false;
    new_file->assign(element.new_length, 0);
    const bool ok = ApplyElement(
        element.exe_type == kExeTypeNoOp ? kExeTypeNoOp
                                         : static_cast<ExecutableType>(element.exe_type),
        ConstBufferView(old_file.data(), old_file.size()), read->elements[0],
        MutableBufferView(new_file->data(), new_file->size()));
    *errors = capture.errors();
    return ok;
}

// The element that the tests below vary. Its equivalence copies four bytes from old offset 0 to
// new offset 2. That leaves two new bytes before the copy and two after it, so exactly four extra
// bytes are needed: A0 A1 fill the front and A2 A3 the end. Changing the lengths or the
// equivalence means changing the amount of extra data with them.
Element BaseElement()
{
    Element element;
    element.old_length = 8;
    element.new_length = 8;
    element.equivalences = {{0, 2, 4}};
    element.extra_data = {0xA0, 0xA1, 0xA2, 0xA3};
    return element;
}

} // namespace

TEST(TrellisApply, BuildsFromEquivalencesExtraDataAndRawDelta)
{
    const Bytes old_file{10, 11, 12, 13, 14, 15, 16, 17};
    Bytes result;
    std::vector<std::string> errors;

    Element element = BaseElement();
    // Delta positions count copied bytes, and the additions wrap at 256. Position 1 holds 11, and
    // 11 + 5 = 16. Position 3 holds 13, and 13 + 255 = 268 becomes 12. Positions 0 and 2 keep 10
    // and 12.
    element.raw_deltas = {{1, 5}, {3, 0xFF}};
    ASSERT_TRUE(ApplyOne(element, old_file, &result, &errors));
    EXPECT_EQ(result, (Bytes{0xA0, 0xA1, 10, 16, 12, 12, 0xA2, 0xA3}));

    // Without equivalences the element is extra data alone.
    Element extra_only = BaseElement();
    extra_only.equivalences = {};
    // With nothing copied, the extra data has to cover all eight new bytes by itself.
    extra_only.extra_data = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(ApplyOne(extra_only, old_file, &result, &errors));
    EXPECT_EQ(result, extra_only.extra_data);
}

// Each case spoils one thing in the good element and names the error that must be logged last,
// which tells at which stage the apply stopped.
TEST(TrellisApply, RejectsBadStreams)
{
    const Bytes old_file{10, 11, 12, 13, 14, 15, 16, 17};
    struct Case
    {
        const char* message;
        Element element;
    };
    // Builds a fresh base element, lets the case change it and returns it by value, so the cases
    // cannot influence each other.
    auto with = [](auto change)
    {
        Element element = BaseElement();
        change(element);
        return element;
    };
    const Case cases[] = {
        {"Error reading equivalences", with(
                                           [](Element& e) {
                                               // The equivalence copies four bytes, at positions 0
                                               // to 3. A delta at position 4 is the first that
                                               // belongs to no copied byte.
                                               e.raw_deltas = {{4, 1}};
                                           })},
        {"Found trailing raw_delta", with(
                                         [](Element& e) {
                                             // The first entry adds zero, which would change
                                             // nothing. The test expects it to be refused with the
                                             // stream not used up, not to be skipped on the way to
                                             // the second entry.
                                             e.raw_deltas = {{0, 0}, {1, 1}};
                                         })},
        {"Found trailing raw_delta", with(
                                         [](Element& e)
                                         {
                                             // A byte with its top bit set announces another byte
                                             // of the same number, and none follows, so the gap
                                             // cannot be read and its stream is left over.
                                             e.raw_delta_gaps = Bytes{0x80};
                                             e.raw_delta_bytes = Bytes{1};
                                         })},
        {"Found trailing equivalence and extra_data", with(
                                                          [](Element& e)
                                                          {
                                                              // The truncated length keeps the equivalence from
                                                              // being read, so nothing is copied. The extra data
                                                              // is raised to eight bytes so that it can fill the
                                                              // whole output, and the apply gets as far as
                                                              // checking for leftovers instead of running out of
                                                              // data.
                                                              e.equivalence_length = Bytes{0x80};
                                                              e.extra_data.assign(8, 0);
                                                          })},
        {"Failed to create Disassembler", with(
                                              [](Element& e)
                                              {
                                                  e.exe_type = kExeTypeDex;
                                                  e.version = 0xFFFF;
                                              })},
        {"Failed to create Disassembler", with([](Element& e) { e.exe_type = kExeTypeElfX64; })},
        {"Found trailing ref_delta_source", with([](Element& e) { e.reference_deltas = {0}; })},
    };
    for (const Case& c : cases)
    {
        Bytes result;
        std::vector<std::string> errors;
        EXPECT_FALSE(ApplyOne(c.element, old_file, &result, &errors)) << c.message;
        // Guards the call to back() below, which must not be made on an empty list.
        ASSERT_FALSE(errors.empty()) << c.message;
        EXPECT_EQ(errors.back(), c.message);
    }
}

TEST(TrellisApply, RefusesViewsSmallerThanTheEquivalences)
{
    // A caller handing views that do not match the element must not make the
    // apply read or write outside them.
    Element element = BaseElement();
    // The patch itself is sound and is read without complaint, as its header and element agree on
    // eight bytes. The mismatch comes in later, through the view handed to the apply.
    Header header;
    header.old_size = 8;
    header.new_size = 8;
    Bytes patch = trellis_writer::EncodePatch(header, {element});
    std::optional<TrellisPatch> read = ReadPatch(ConstBufferView(patch.data(), patch.size()));
    ASSERT_TRUE(read);
    TrellisLogCapture capture;
    // The equivalence reads old bytes 0 to 3, one more than this buffer holds. Exactly sized heap
    // buffers also let a memory checker notice an access outside them.
    Bytes old_file(3), new_file(8);
    EXPECT_FALSE(ApplyElement(kExeTypeNoOp, ConstBufferView(old_file.data(), old_file.size()),
                              read->elements[0], MutableBufferView(new_file.data(), 8)));
    // The whole list is compared, so a second error after the first would fail the test too.
    EXPECT_EQ(capture.errors(), std::vector<std::string>{"Out of bounds equivalence detected."});
}

TEST(TrellisProjector, RemovesOverlapsLongerFirst)
{
    // Same start, lengths 4 and 8: the longer sorts first, the other vanishes.
    OffsetProjector same_start({{10, 0, 4}, {10, 20, 8}}, 100, 100);
    EXPECT_EQ(same_start.equivalences(), (std::deque<Equivalence>{{10, 20, 8}}));

    // A longer range starting inside cuts the earlier one.
    OffsetProjector cut({{0, 50, 10}, {5, 0, 20}}, 100, 100);
    EXPECT_EQ(cut.equivalences(), (std::deque<Equivalence>{{0, 50, 5}, {5, 0, 20}}));

    // A shorter range inside is trimmed to start after the earlier one's end.
    OffsetProjector trim({{0, 50, 10}, {5, 0, 8}}, 100, 100);
    EXPECT_EQ(trim.equivalences(), (std::deque<Equivalence>{{0, 50, 10}, {10, 5, 3}}));

    // After trimming, old 0 to 9 goes to 50 to 59 and old 10 to 12 goes to 5 to 7. So 3 gives 50 +
    // 3 and 11 gives 5 + 1, while 13 is the excluded end of the second range and has no image.
    EXPECT_EQ(trim.Project(3), 53u);
    EXPECT_EQ(trim.Project(11), 6u);
    EXPECT_EQ(trim.Project(13), kInvalidOffset);
}

TEST(TrellisProjector, ExtendedProjection)
{
    // Old 10 to 19 maps to 100 to 109 and old 30 to 39 to 200 to 209. The old element has 50 bytes
    // and the new one 300. Unlike Project, ExtendedProject also answers for offsets between and
    // outside the ranges, by keeping the distance to a nearby one.
    OffsetProjector projector({{10, 100, 10}, {30, 200, 10}}, 50, 300);
    EXPECT_EQ(projector.ExtendedProject(15), 105u);
    // 25 is 5 past the first range's end and 5 before the second: the later wins.
    EXPECT_EQ(projector.ExtendedProject(25), 195u);
    // 21 is near the end of the first range and far from the second, so it follows the first: 100
    // + (21 - 10) = 111.
    EXPECT_EQ(projector.ExtendedProject(21), 111u);
    // Before the first range the distance is kept backwards: 100 - 10 = 90.
    EXPECT_EQ(projector.ExtendedProject(0), 90u);
    // After the last range it is kept forwards: 200 + (45 - 30) = 215.
    EXPECT_EQ(projector.ExtendedProject(45), 215u);
    // Past the old element: the same distance past the new one, capped.
    EXPECT_EQ(projector.ExtendedProject(50), 300u);
    EXPECT_EQ(projector.ExtendedProject(60), 310u);
    // In 32 bits 0xFFFFFFF0 - 50 + 300 would wrap round to 234, a plausible but wrong offset. The
    // cap gives a large value instead.
    EXPECT_EQ(projector.ExtendedProject(0xFFFFFFF0), 0x7FFFFFFEu);
    // Clamped into the new element.
    OffsetProjector low({{40, 0, 5}}, 50, 10);
    // Offset 2 lies 38 before the range, which would give -38, so it is raised to 0.
    EXPECT_EQ(low.ExtendedProject(2), 0u);
    // 0 + (49 - 40) = 9 is the last offset of the ten-byte new element, so this one is reached
    // without being clamped.
    EXPECT_EQ(low.ExtendedProject(49), 9u);
}

TEST(TrellisTargetSet, NearestIndex)
{
    TargetSet empty;
    EXPECT_EQ(empty.NearestIndex(5), 0u);
    TargetSet targets;
    // Unsorted input with a duplicate: the set becomes 10, 20, 30, and the indices below refer to
    // that order.
    targets.Add({30, 10, 20, 10});
    EXPECT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets.NearestIndex(0), 0u);
    EXPECT_EQ(targets.NearestIndex(15), 0u); // a tie picks the lower target
    // 16 is 6 away from 10 but 4 away from 20, so the index moves on just past the tie.
    EXPECT_EQ(targets.NearestIndex(16), 1u);
    EXPECT_EQ(targets.NearestIndex(20), 1u);
    EXPECT_EQ(targets.NearestIndex(99), 2u);
}

namespace
{

// A made-up format for the correction path: every 8-byte-aligned u32 that
// fits is a reference whose value is its target; one group, pool 0.
class AlignedWordReader : public ReferenceReader
{
public:
    // Rounds the start up to a multiple of 8: lo 0 gives 0, lo 1 gives 8 and lo 8 stays 8. A word
    // that begins before lo is therefore left to the range before it.
    AlignedWordReader(ConstBufferView image, offset_t lo, offset_t hi)
        : m_image(image), m_next((lo + 7) / 8 * 8), m_hi(hi)
    {
    }
    std::optional<Reference> NextReference() override
    {
        // The upper limit applies to where a word begins, while the image size applies to all four
        // of its bytes, so a word may reach past hi but not past the image.
        if (m_next >= m_hi || m_next + 4 > m_image.size()) return std::nullopt;
        Reference reference{m_next, ReadLittleEndian<uint32_t>(m_image.begin() + m_next)};
        m_next += 8;
        return reference;
    }

private:
    ConstBufferView m_image;
    offset_t m_next;
    offset_t m_hi;
};

class AlignedWordWriter : public ReferenceWriter
{
public:
    explicit AlignedWordWriter(MutableBufferView image) : m_image(image) {}
    void PutReference(Reference reference) override
    {
        // Stores the lowest byte first, matching the little-endian read in AlignedWordReader, so a
        // written target reads back unchanged.
        for (int i = 0; i < 4; ++i)
            m_image[reference.location + i] = static_cast<uint8_t>(reference.target >> (8 * i));
    }

private:
    MutableBufferView m_image;
};

class AlignedWordDisassembler : public Disassembler
{
public:
    ExecutableType TypeCode() const override { return kExeTypeNoOp; }
    std::string TypeName() const override { return "aligned words"; }
    std::vector<ReferenceGroupInfo> DescribeReferenceGroups() const override
    {
        ReferenceGroupInfo group;
        group.width = 4;
        // The reader factory captures this and uses the image given to ParseImage, so the group
        // must not be used after the disassembler is gone. The writer factory is handed its own
        // view and depends on no disassembler.
        group.reader_factory = [this](offset_t lo, offset_t hi)
        { return std::make_unique<AlignedWordReader>(m_image, lo, hi); };
        group.writer_factory = [](MutableBufferView image)
        { return std::make_unique<AlignedWordWriter>(image); };
        return {group};
    }
    bool ParseImage(ConstBufferView image) override
    {
        // Just the view is kept, so the buffer behind it has to outlive this object. Later changes
        // to the buffer are seen by the readers made from it.
        m_image = image;
        return true;
    }
};

// Pads each word with four zero bytes so that it takes up one aligned slot: Words({4, 12}) is 16
// bytes with references at 0 and 8. The padding is never read as a reference.
Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes bytes;
    for (uint32_t word : words)
    {
        trellis_writer::PutU32(bytes, word);
        trellis_writer::PutU32(bytes, 0);
    }
    return bytes;
}

// Copies the old words with one equivalence and corrects the references.
bool Correct(const Bytes& old_file, Element element, Bytes* new_file,
             std::vector<std::string>* errors)
{
    // Lengths and equivalences set by the caller are overwritten, so callers need to choose just
    // the reference deltas and extra targets. The single equivalence maps each location and target
    // to itself, which keeps the expected numbers simple.
    element.old_length = element.new_length = static_cast<uint32_t>(old_file.size());
    element.equivalences = {{0, 0, element.old_length}};
    Header header;
    header.old_size = header.new_size = element.old_length;
    Bytes patch = trellis_writer::EncodePatch(header, {element});
    std::optional<TrellisPatch> read = ReadPatch(ConstBufferView(patch.data(), patch.size()));
    EXPECT_TRUE(read);
    new_file->assign(old_file.size(), 0);
    ConstBufferView old_view(old_file.data(), old_file.size());
    MutableBufferView new_view(new_file->data(), new_file->size());
    // Has to come before the correction, which adjusts words already copied into the new buffer.
    EXPECT_TRUE(ApplyEquivalenceAndExtraData(old_view, read->elements[0], new_view));
    AlignedWordDisassembler old_disassembler, new_disassembler;
    old_disassembler.ParseImage(old_view);
    new_disassembler.ParseImage(new_view);
    // Starts after the copy, so the list holds nothing but errors from CorrectReferences and the
    // tests can compare it as a whole.
    TrellisLogCapture capture;
    const bool ok =
        CorrectReferences(old_disassembler, new_disassembler, read->elements[0], new_view);
    *errors = capture.errors();
    return ok;
}

} // namespace

TEST(TrellisCorrectReferences, MovesTargetsThroughTheTargetSet)
{
    const Bytes old_file = Words({4, 12, 20, 28});
    Bytes result;
    std::vector<std::string> errors;

    Element keep;
    // One delta for each of the four references. A delta of zero keeps the target that projection
    // gives, so the file must come out unchanged.
    keep.reference_deltas = {0, 0, 0, 0};
    ASSERT_TRUE(Correct(old_file, keep, &result, &errors));
    EXPECT_EQ(result, old_file);

    Element shifted;
    // A delta moves the index and not the address: 4 goes from index 1 to 2 and becomes 12, 12
    // goes from 2 to 4 and becomes 28, 20 goes from 3 to 2 and becomes 12, and 28 stays. The extra
    // target 2 shifts all these indices up by one.
    shifted.reference_deltas = {1, 2, -1, 0};
    shifted.extra_targets = {{0, {2}}, {5, {1000}}}; // pool 5 has no group: never read
    ASSERT_TRUE(Correct(old_file, shifted, &result, &errors)) << errors.back();
    // Set {2, 4, 12, 20, 28}: 4 is index 1, 12 index 2, 20 index 3, 28 index 4.
    EXPECT_EQ(result, Words({12, 28, 12, 28}));

    // Here the set is 4, 12, 20, 28 with indices 0 to 3, and the first reference has index 0. So
    // -1 falls before the set and 4 is one past its end. The last two cases give three and five
    // deltas for four references.
    const std::pair<std::vector<int32_t>, const char*> failures[] = {
        {{-1, 0, 0, 0}, "Invalid reference_delta"},
        {{4, 0, 0, 0}, "Invalid reference_delta"},
        {{0, 0, 0}, "Error reading reference_delta"},
        {{0, 0, 0, 0, 0}, "Found trailing ref_delta_source"},
    };
    for (const auto& [deltas, message] : failures)
    {
        Element element;
        element.reference_deltas = deltas;
        EXPECT_FALSE(Correct(old_file, element, &result, &errors)) << message;
        EXPECT_EQ(errors, std::vector<std::string>{message});
    }
    // An unreadable extra target leaves its stream unconsumed.
    Bytes unreadable;
    {
        Element element = keep;
        element.extra_targets = {{0, {}}};
        // The same setup as in Correct, written out because the patch bytes have to be altered
        // between encoding and reading.
        element.old_length = element.new_length = static_cast<uint32_t>(old_file.size());
        element.equivalences = {{0, 0, element.old_length}};
        Header header;
        header.old_size = header.new_size = element.old_length;
        unreadable = trellis_writer::EncodePatch(header, {element});
        // The empty list's size field is the last but four bytes: give it a
        // one-byte stream holding a truncated number.
        unreadable[unreadable.size() - 4] = 1;
        unreadable.push_back(0x80);
    }
    std::optional<TrellisPatch> read =
        ReadPatch(ConstBufferView(unreadable.data(), unreadable.size()));
    ASSERT_TRUE(read);
    // An identity copy of the old file stands for the result of the copying step, so the
    // correction can be called directly.
    Bytes copy = old_file;
    MutableBufferView view(copy.data(), copy.size());
    AlignedWordDisassembler old_disassembler, new_disassembler;
    old_disassembler.ParseImage(ConstBufferView(old_file.data(), old_file.size()));
    new_disassembler.ParseImage(view);
    TrellisLogCapture capture;
    EXPECT_FALSE(CorrectReferences(old_disassembler, new_disassembler, read->elements[0], view));
    EXPECT_EQ(capture.errors().back(), "Found trailing extra_targets");
}
