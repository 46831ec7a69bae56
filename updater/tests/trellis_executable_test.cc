// The PE and ELF disassemblers on real executables built at test time (the
// fixture program in two versions for each target), checked against the
// targets' binutils, patched through the executable-aware writer, and parsed
// again after being cut and damaged; plus the header rules of both formats.
#include "trellis/components/trellis/disassembler_elf.hh"
#include "trellis/components/trellis/disassembler_win32.hh"
#include "trellis/components/trellis/patch_reader.hh"
#include "trellis/components/trellis/trellis_apply.hh"
#include "tools/trellis_writer.hh"
#include "trellis_test_support.hh"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <random>
#include <regex>
#include <sstream>

using namespace trellis;
using trellis_writer::Bytes;

namespace
{

// One test program: the base name of its files and the type that both its versions must be
// detected as.
struct Fixture
{
    const char* name;
    ExecutableType type;
};

// The two 32-bit ARM programs have the same type. They are kept apart because the disassembler
// decides for each section whether it holds Thumb or ARM code, and each program covers one
// outcome.
const Fixture kFixtures[] = {
    {"elf_x64", kExeTypeElfX64},   {"elf_x86", kExeTypeElfX86},
    {"elf_thumb2", kExeTypeElfAArch32}, {"elf_arm", kExeTypeElfAArch32},
    {"elf_aarch64", kExeTypeElfAArch64}, {"pe_x64", kExeTypeWin32X64},
    {"pe_x86", kExeTypeWin32X86},
};

// The build passes in the directory. elf_x64 in version 1 ends in elf_x64_v1, and pe_x64 in
// version 2 ends in pe_x64_v2.exe.
std::string FixturePath(const std::string& name, int version)
{
    return std::string(EXE_FIXTURE_DIR) + "/" + name + "_v" + std::to_string(version) +
           (name.rfind("pe_", 0) == 0 ? ".exe" : "");
}

Bytes LoadFixture(const std::string& name, int version)
{
    const std::string path = FixturePath(name, version);
    Bytes bytes = TrellisReadFile(path);
    // Records the failure but still returns the empty buffer, so a test that indexes into the
    // bytes needs a check of its own first.
    EXPECT_FALSE(bytes.empty()) << "fixture missing: " << path;
    return bytes;
}

// Error output and the exit status are dropped and the run is cut off after 60 seconds. A missing
// or failing tool therefore shows as empty or partial output, and callers have to look for text
// they expect before trusting a count.
std::string RunTool(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(("timeout 60 " + command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// Applies a whole patch in memory; the new file, or none.
std::optional<Bytes> ApplyAll(const Bytes& patch_bytes, const Bytes& old_file)
{
    // The old size in the header is not compared with old_file here, so callers must pass the file
    // that the patch was made for: the slices below are formed from the patch's offsets.
    std::optional<TrellisPatch> patch =
        ReadPatch(ConstBufferView(patch_bytes.data(), patch_bytes.size()));
    if (!patch) return std::nullopt;
    Bytes result(patch->header.new_size, 0);
    for (const PatchElement& element : patch->elements)
    {
        const ElementMatch& match = element.element_match();
        if (!ApplyElement(element.exe_type(),
                          ConstBufferView(old_file.data() + match.old_offset, match.old_length),
                          element,
                          MutableBufferView(result.data() + match.new_offset, match.new_length)))
            return std::nullopt;
    }
    return result;
}

// Every reader of every group over the whole image and a few sub-ranges, and
// every writer on an exactly sized copy with the references read plus some
// that do not fit. Only sanitizers and traps can fail this.
void ExerciseReferences(const Disassembler& disassembler, uint32_t seed)
{
    const uint32_t size = static_cast<uint32_t>(disassembler.size());
    // The seed comes from the caller, so a failing image can be run again with the same
    // sub-ranges.
    std::mt19937 random(seed);
    for (const ReferenceGroupInfo& group : disassembler.DescribeReferenceGroups())
    {
        std::vector<Reference> references;
        auto reader = group.reader_factory(0, size);
        while (std::optional<Reference> reference = reader->NextReference())
            references.push_back(*reference);
        for (int i = 0; i < 4; ++i)
        {
            // lo lies in the image and hi between lo and its end, both included, so empty ranges
            // occur as well. The tests against zero keep the remainders defined for an empty
            // image.
            const uint32_t lo = size ? random() % size : 0;
            const uint32_t hi = lo + (size - lo ? random() % (size - lo + 1) : 0);
            auto sub = group.reader_factory(lo, hi);
            while (std::optional<Reference> reference = sub->NextReference())
            {
                // The bounds apply to where a reference starts, so its later bytes may lie past
                // hi.
                EXPECT_GE(reference->location, lo);
                EXPECT_LT(reference->location, hi);
            }
        }
        // The writers work on a copy, since the image is a view of the bytes that the readers are
        // still using.
        std::vector<uint8_t> copy(disassembler.image().begin(), disassembler.image().end());
        auto writer = group.writer_factory(MutableBufferView(copy.data(), copy.size()));
        for (const Reference& reference : references) writer->PutReference(reference);
        // Locations that a writer has to ignore. With 100 bytes and a width of 4, 97 is the first
        // place where the reference does not fit, and 99 leaves one byte. At 0xFFFFFFFF, adding
        // the width wraps round to a small number that a careless bounds check would accept.
        for (uint32_t location : {size - group.width + 1, size - 1, 0xFFFFFFFFu})
            writer->PutReference({location, references.empty() ? 0 : references[0].target});
        // Not every group has a mixer, so the factory is tested first. The same image serves as
        // old and new, because the point is the memory the mixer touches and not what it computes.
        if (group.mixer_factory && !references.empty())
        {
            auto mixer = group.mixer_factory(disassembler.image(), disassembler.image());
            for (const Reference& reference : references)
                mixer->MixBytes(reference.location, reference.location);
        }
    }
}

} // namespace

TEST(TrellisExecutables, RealPairsPatchAndApplyExactly)
{
    for (const Fixture& fixture : kFixtures)
    {
        SCOPED_TRACE(fixture.name);
        TrellisLogCapture capture;
        const Bytes old_file = LoadFixture(fixture.name, 1);
        const Bytes new_file = LoadFixture(fixture.name, 2);
        // A wrong detection would send the files down the raw path, where the round trip could
        // still succeed without testing any disassembler.
        ASSERT_EQ(trellis_writer::DetectExecutableType(old_file), fixture.type);
        ASSERT_EQ(trellis_writer::DetectExecutableType(new_file), fixture.type);
        auto disassembler =
            CreateDisassembler(ConstBufferView(new_file.data(), new_file.size()), fixture.type);
        ASSERT_TRUE(disassembler);
        // Counts references by pool: 0 holds relocations, 1 absolute addresses and 2 branches.
        // Several groups can add to the same pool, as the instruction forms of one processor may
        // be spread over groups.
        std::map<uint8_t, size_t> counts;
        for (const ReferenceGroupInfo& group : disassembler->DescribeReferenceGroups())
        {
            auto reader = group.reader_factory(0, static_cast<offset_t>(disassembler->size()));
            while (reader->NextReference()) ++counts[group.pool_tag];
        }
        EXPECT_GT(counts[0], 0u) << "relocations";
        EXPECT_GT(counts[1], 0u) << "absolute addresses";
        EXPECT_GT(counts[2], 10u) << "branches";

        const Bytes patch = trellis_writer::MakeExecutablePatch(old_file, new_file);
        // Made only to have a size to compare with in the test report. It is not applied here.
        const Bytes raw = trellis_writer::MakePatch(old_file, new_file);
        std::optional<TrellisPatch> read = ReadPatch(ConstBufferView(patch.data(), patch.size()));
        ASSERT_TRUE(read);
        ASSERT_FALSE(read->elements.empty());
        EXPECT_EQ(read->elements[0].exe_type(), fixture.type);
        // Without a single reference delta the correction step would have had nothing to do, and
        // an exact result would say little about it.
        ReferenceDeltaSource deltas = read->elements[0].GetReferenceDeltaSource();
        EXPECT_TRUE(deltas.GetNext()) << "no reference deltas";
        std::optional<Bytes> result = ApplyAll(patch, old_file);
        ASSERT_TRUE(result);
        EXPECT_TRUE(*result == new_file);
        // Goes into the test report as information. No size limit is enforced, as the sizes depend
        // on the compilers that built the programs.
        RecordProperty(std::string(fixture.name) + "_sizes",
                       std::to_string(patch.size()) + " executable-aware / " +
                           std::to_string(raw.size()) + " raw");
    }
}

TEST(TrellisExecutables, ElfTranslatorAndAbs32MatchReadelf)
{
    // The groups are name, type, address, file offset, size and flags, with the entry size skipped
    // between the last two. Numbers are hexadecimal without a prefix.
    const std::regex section(
        R"(\[\s*\d+\]\s+(\S*)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+\S+\s+(\S*)\s)");
    for (const Fixture& fixture : kFixtures)
    {
        if (std::string(fixture.name).rfind("elf_", 0) != 0) continue;
        SCOPED_TRACE(fixture.name);
        // Has to exist before the disassembler is created, because the count of removed locations
        // further down is taken from the lines logged while parsing.
        TrellisLogCapture capture;
        const Bytes file = LoadFixture(fixture.name, 2);
        auto disassembler =
            CreateDisassembler(ConstBufferView(file.data(), file.size()), fixture.type);
        ASSERT_TRUE(disassembler);
        // Both pointers lead into the disassembler and stay valid as long as it does. The
        // accessors are reached through the concrete classes, so each one is tried until a cast
        // succeeds.
        const AddressTranslator* translator = nullptr;
        const std::deque<offset_t>* abs32 = nullptr;
        if (auto* d = dynamic_cast<DisassemblerElfX64*>(disassembler.get()))
            translator = &d->translator(), abs32 = &d->abs32_locations();
        else if (auto* d = dynamic_cast<DisassemblerElfX86*>(disassembler.get()))
            translator = &d->translator(), abs32 = &d->abs32_locations();
        else if (auto* d = dynamic_cast<DisassemblerElfAArch32*>(disassembler.get()))
            translator = &d->translator(), abs32 = &d->abs32_locations();
        else if (auto* d = dynamic_cast<DisassemblerElfAArch64*>(disassembler.get()))
            translator = &d->translator(), abs32 = &d->abs32_locations();
        ASSERT_TRUE(translator);

        // The wide format keeps each section on one line, which the expression above depends on.
        const std::string sections = RunTool("readelf -SW " + FixturePath(fixture.name, 2));
        ASSERT_NE(sections.find("Section Headers"), std::string::npos) << sections;
        size_t checked = 0;
        std::istringstream lines(sections);
        for (std::string line; std::getline(lines, line);)
        {
            std::smatch match;
            // Headings, legends and other lines that do not have the form of a section are passed
            // over.
            if (!std::regex_search(line, match, section)) continue;
            const uint64_t address = std::stoull(match[3], nullptr, 16);
            const uint64_t offset = std::stoull(match[4], nullptr, 16);
            const uint64_t size = std::stoull(match[5], nullptr, 16);
            const std::string flags = match[6];
            // Leaves out sections without a loaded address, without content, without bytes in the
            // file, and those flagged T for thread-local data.
            if (address == 0 || size == 0 || match[2] == "NOBITS" ||
                flags.find('T') != std::string::npos)
                continue;
            // Checks the first byte from address to offset and the last byte from offset to
            // address. A section of 0x20 bytes at address 0x2000 and offset 0x1000 must map 0x2000
            // to 0x1000 and 0x101F to 0x201F, so both ends and both directions are covered.
            EXPECT_EQ(translator->RvaToOffset(static_cast<rva_t>(address)), offset) << line;
            EXPECT_EQ(translator->OffsetToRva(static_cast<offset_t>(offset + size - 1)),
                      address + size - 1)
                << line;
            ++checked;
        }
        // Guards against an expression that matches nothing after a change in the tool's output,
        // which would let the loop pass without comparing anything.
        EXPECT_GT(checked, 5u);

        // abs32 locations: the RELATIVE relocations, less the removed ones.
        const std::string relocations = RunTool("readelf -rW " + FixturePath(fixture.name, 2));
        size_t relative = 0;
        std::istringstream reloc_lines(relocations);
        // The relocation names differ by processor but share this ending, so one search serves all
        // the ELF programs.
        for (std::string line; std::getline(reloc_lines, line);)
            if (line.find("_RELATIVE") != std::string::npos) ++relative;
        // The disassembler drops some locations and logs how many, so the sum of those lines makes
        // up the difference from the tool's count. Rewording that message would break the sum.
        size_t removed = 0;
        for (const auto& logged : capture.lines())
        {
            std::smatch match;
            if (std::regex_search(logged.text, match, std::regex(R"(^Removed (\d+) )")))
                removed += std::stoul(match[1]);
        }
        EXPECT_GT(relative, 0u);
        EXPECT_EQ(abs32->size() + removed, relative);
    }
}

TEST(TrellisExecutables, PeBaseRelocationsMatchObjdump)
{
    for (const Fixture& fixture : kFixtures)
    {
        if (std::string(fixture.name).rfind("pe_", 0) != 0) continue;
        SCOPED_TRACE(fixture.name);
        TrellisLogCapture capture;
        const Bytes file = LoadFixture(fixture.name, 2);
        auto disassembler =
            CreateDisassembler(ConstBufferView(file.data(), file.size()), fixture.type);
        ASSERT_TRUE(disassembler);
        size_t read = 0;
        // Group 0 holds the relocations. Each one gives one reference, so counting the references
        // counts the entries.
        auto reader = disassembler->DescribeReferenceGroups()[0].reader_factory(
            0, static_cast<offset_t>(disassembler->size()));
        while (reader->NextReference()) ++read;
        // 64-bit images use DIR64 entries and 32-bit ones HIGHLOW. Searching for the name leaves
        // out the padding entries that fill up a block.
        const bool wide = fixture.type == kExeTypeWin32X64;
        const std::string dump =
            RunTool(std::string(wide ? "x86_64" : "i686") + "-w64-mingw32-objdump -p " +
                    FixturePath(fixture.name, 2));
        // Shows that the tool ran and printed the table, so that a missing tool is reported as
        // such.
        ASSERT_NE(dump.find("PE File Base Relocations"), std::string::npos) << dump.substr(0, 200);
        size_t listed = 0;
        std::istringstream lines(dump);
        for (std::string line; std::getline(lines, line);)
            if (line.find("reloc") != std::string::npos &&
                line.find(wide ? "DIR64" : "HIGHLOW") != std::string::npos)
                ++listed;
        EXPECT_GT(listed, 0u);
        EXPECT_EQ(read, listed);
    }
}

TEST(TrellisExecutables, CutAndDamagedImagesStayInBounds)
{
    // One capture for the whole test keeps the messages from thousands of damaged images out of
    // the output.
    TrellisLogCapture capture;
    for (const Fixture& fixture : kFixtures)
    {
        SCOPED_TRACE(fixture.name);
        const Bytes file = LoadFixture(fixture.name, 1);
        ASSERT_FALSE(file.empty());
        // Parses a copy and, if it is accepted, runs all readers and writers over it. Returns
        // whether it was accepted. The seed is the cut length or the field offset, so a failing
        // image gets the same sub-ranges when run again.
        auto parse = [&](const Bytes& bytes, uint32_t seed)
        {
            // An exactly sized heap copy, so that any read past it is caught.
            std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
            std::copy(bytes.begin(), bytes.end(), exact.get());
            // Declared after the buffer, so the disassembler is destroyed first and never outlives
            // the bytes it refers to.
            auto disassembler = CreateDisassembler(ConstBufferView(exact.get(), bytes.size()),
                                                   fixture.type);
            if (disassembler) ExerciseReferences(*disassembler, seed);
            return disassembler != nullptr;
        };
        // The undamaged file must be accepted, or the refusals below would prove nothing.
        ASSERT_TRUE(parse(file, 1));
        const bool elf = file[0] == 0x7F;
        // Cuts: every length through the headers and 200 beyond, and the last
        // bytes (an ELF file keeps its section table at the end).
        uint32_t headers_end = 0;
        if (elf)
        {
            // Byte 4 gives the class, where 2 means 64-bit. It decides the offsets of the program
            // header table and its count as well as the entry size. With the table at 64 and 13
            // entries of 56 bytes, the headers end at 64 + 728 = 792.
            const bool wide = file[4] == 2;
            const uint64_t phoff = wide ? ReadLittleEndian<uint64_t>(&file[32])
                                        : ReadLittleEndian<uint32_t>(&file[28]);
            const uint16_t phnum = ReadLittleEndian<uint16_t>(&file[wide ? 56 : 44]);
            headers_end = static_cast<uint32_t>(phoff + phnum * (wide ? 56 : 32));
        }
        else
        {
            // The word at 0x3C leads to the PE header, and the section count lies 6 bytes into it.
            // The optional header takes 240 bytes in the 64-bit form, recognised by its first two
            // bytes, and 224 otherwise. With the PE header at 128 and 10 sections, a 32-bit image
            // has its headers end at 128 + 24 + 224 + 400 = 776.
            const uint32_t pe = ReadLittleEndian<uint32_t>(&file[0x3C]);
            const uint16_t sections = ReadLittleEndian<uint16_t>(&file[pe + 6]);
            const uint16_t optional = file[pe + 24] == 0x0B && file[pe + 25] == 0x02 ? 240 : 224;
            headers_end = pe + 24 + optional + sections * 40;
        }
        size_t parsed_cuts = 0;
        // Short cuts end within a header or table, and the 200 lengths beyond check images whose
        // headers are complete but whose content is missing.
        for (uint32_t length = 0; length <= headers_end + 200 && length < file.size(); ++length)
            parsed_cuts += parse(Bytes(file.begin(), file.begin() + length), length);
        const uint32_t tail = static_cast<uint32_t>(std::min<size_t>(file.size(), 3000));
        for (uint32_t length = static_cast<uint32_t>(file.size()) - tail; length < file.size();
             ++length)
            parsed_cuts += parse(Bytes(file.begin(), file.begin() + length), length);
        // ELF images end with their section table, PE images with sections:
        // cut images are mostly refused.
        EXPECT_LT(parsed_cuts, headers_end + 200 + tail);

        // Header fields at 0, all ones and near limits.
        std::vector<std::pair<uint32_t, uint32_t>> fields; // offset, width
        if (elf)
        {
            const bool wide = file[4] == 2;
            const uint32_t w = wide ? 8 : 4;
            // Offsets of the program header table and the section table, which are as wide as an
            // address.
            for (uint32_t offset : {wide ? 32u : 28u, wide ? 40u : 32u}) fields.push_back({offset, w});
            // Two-byte fields: the number of program headers, the number of sections and the index
            // of the section that holds the names.
            for (uint32_t offset : {wide ? 56u : 44u, wide ? 60u : 48u, wide ? 62u : 50u})
                fields.push_back({offset, 2});
            const uint64_t shoff = wide ? ReadLittleEndian<uint64_t>(&file[40])
                                        : ReadLittleEndian<uint32_t>(&file[32]);
            const uint16_t shnum = ReadLittleEndian<uint16_t>(&file[wide ? 60 : 48]);
            for (uint32_t i = 0; i < shnum; ++i)
            {
                // Section headers are 64 or 40 bytes long. The fields chosen are type, flags,
                // address, file offset, size and entry size. The type is four bytes wide in both
                // classes, hence the special case for field 4.
                const uint32_t header = static_cast<uint32_t>(shoff) + i * (wide ? 64 : 40);
                for (uint32_t field : wide ? std::vector<uint32_t>{4, 8, 16, 24, 32, 56}
                                           : std::vector<uint32_t>{4, 8, 12, 16, 20, 36})
                    fields.push_back({header + field, field == 4 ? 4 : w});
            }
            const uint64_t phoff = wide ? ReadLittleEndian<uint64_t>(&file[32])
                                        : ReadLittleEndian<uint32_t>(&file[28]);
            const uint16_t phnum = ReadLittleEndian<uint16_t>(&file[wide ? 56 : 44]);
            for (uint32_t i = 0; i < phnum; ++i)
            {
                const uint32_t header = static_cast<uint32_t>(phoff) + i * (wide ? 56 : 32);
                // The file offset of the segment, and below it the number of bytes it takes up in
                // the file.
                fields.push_back({header + (wide ? 8 : 4), w});
                fields.push_back({header + (wide ? 32 : 16), w});
            }
        }
        else
        {
            const uint32_t pe = ReadLittleEndian<uint32_t>(&file[0x3C]);
            fields.push_back({0x3C, 4});
            // The number of sections, followed by the declared size of the optional header.
            fields.push_back({pe + 6, 2});
            fields.push_back({pe + 20, 2});
            const bool wide = file[pe + 24] == 0x0B && file[pe + 25] == 0x02;
            const uint32_t optional = pe + 24;
            // The number of data directories, which lies 16 bytes later in the 64-bit form. The
            // next field, the image size, is at the same place in both.
            fields.push_back({optional + (wide ? 0x6Cu : 0x5Cu), 4});
            fields.push_back({optional + 0x38, 4});
            // Directory entries are 8 bytes each, so 40 is entry 5, the base relocations: first
            // its address, then its size.
            const uint32_t directories = optional + (wide ? 0x70 : 0x60);
            fields.push_back({directories + 40, 4});
            fields.push_back({directories + 44, 4});
            const uint16_t sections = ReadLittleEndian<uint16_t>(&file[pe + 6]);
            const uint32_t table = optional + (wide ? 240 : 224);
            // For each section the virtual size, virtual address, size in the file, position in
            // the file and characteristics.
            for (uint32_t i = 0; i < sections; ++i)
                for (uint32_t field : {8u, 12u, 16u, 20u, 36u})
                    fields.push_back({table + i * 40 + field, 4});
        }
        for (const auto& [offset, width] : fields)
        {
            // The offsets were worked out from the file's own headers, so they are checked before
            // bytes are written there.
            ASSERT_LE(offset + width, file.size());
            // Zero, all ones, both sides of the file size and values around the upper address
            // limits, where sums of offset and size are likely to wrap or to be off by one.
            for (uint64_t value : {uint64_t{0}, ~uint64_t{0}, uint64_t{file.size() - 1},
                                   uint64_t{file.size()}, uint64_t{0x7FFF0000},
                                   uint64_t{0x7FFEFFFF}, uint64_t{0x7FFFFFFF}})
            {
                Bytes damaged = file;
                // Writes the low bytes of the value first and drops what does not fit: in a
                // two-byte field 0x7FFF0000 becomes 0 and 0x7FFEFFFF becomes 0xFFFF.
                for (uint32_t i = 0; i < width; ++i)
                    damaged[offset + i] = static_cast<uint8_t>(value >> (8 * i));
                // The result is not used, since some damaged values still give an acceptable
                // image. What is tested is that reading and writing stay inside the buffers.
                parse(damaged, offset);
            }
        }
    }
}

// Tries the parser on programs that nobody prepared for it. Refusing one is allowed, so the test
// asks for a minimum that parse and for none of them to upset the process.
TEST(TrellisExecutables, SystemProgramsParseAsElfX64OrAreRefused)
{
    TrellisLogCapture capture;
    size_t parsed = 0, refused = 0;
    for (const char* directory : {"/usr/bin", "/usr/sbin"})
    {
        DIR* dir = opendir(directory);
        if (!dir) continue;
        while (dirent* entry = readdir(dir))
        {
            const std::string path = std::string(directory) + "/" + entry->d_name;
            struct stat info;
            // stat follows symbolic links, so a link counts as the file it leads to. Files above 4
            // MiB are passed over to keep the test quick.
            if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                info.st_size > 4 * 1024 * 1024 || info.st_size < 4)
                continue;
            // The limit counts ELF files over both directories together. Leaving the loop here
            // still reaches closedir.
            if (parsed + refused >= 150) break;
            const Bytes bytes = TrellisReadFile(path);
            // Scripts and other files are dropped without being counted, so both totals speak
            // about ELF files alone.
            if (bytes.size() < 4 || bytes[0] != 0x7F || bytes[1] != 'E') continue;
            auto disassembler =
                CreateDisassembler(ConstBufferView(bytes.data(), bytes.size()), kExeTypeElfX64);
            disassembler ? ++parsed : ++refused;
        }
        closedir(dir);
    }
    // Needs a system whose own programs are 64-bit x86.
    EXPECT_GT(parsed, 10u);
    RecordProperty("system_elfs", std::to_string(parsed) + " parsed, " + std::to_string(refused) +
                                      " refused");
}

TEST(TrellisExecutables, ArmThumbDecisionFollowsTheFortyPercentRule)
{
    // A minimal ELF32 ARM image is not needed: the rule only reads the bytes.
    for (const auto& [arm_words, thumb] : {std::pair{40, false}, std::pair{39, true}})
    {
        // 400 bytes make 100 instruction words, so the number of marked words is also the
        // percentage.
        std::vector<uint8_t> words(400, 0);
        // The last byte of a little-endian word holds the condition in its upper half, and 0xE
        // there means "always", as in most ARM code. 40 marked words reach the limit and count as
        // ARM, while 39 fall short and count as Thumb.
        for (int i = 0; i < arm_words; ++i) words[i * 4 + 3] = 0xEA;
        DisassemblerElfAArch32 disassembler;
        ElfSection section{1, 6, 0x1000, 0, 400, 0};
        // The section's bytes are the view; IsThumb2Section reads m_image.
        ASSERT_FALSE(disassembler.ParseImage(ConstBufferView(words.data(), words.size())));
        TrellisLogCapture capture;
        EXPECT_EQ(disassembler.IsThumb2Section(section), thumb);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].text, "Section scan: " + std::to_string(arm_words) +
                                               " / 100 => " + std::to_string(arm_words) +
                                               ".00%");
        // A second capture, so that only messages of the next call are in it.
        TrellisLogCapture quiet;
        // ARM instructions lie on multiples of 4, which 0x1002 is not. The section is taken as
        // Thumb without a scan, even with 40 marked words, and so nothing is logged.
        ElfSection odd{1, 6, 0x1002, 0, 400, 0};
        EXPECT_TRUE(disassembler.IsThumb2Section(odd));
        EXPECT_TRUE(quiet.lines().empty());
    }
}

namespace
{

// Overwrites a field in place. The caller makes sure that offset plus the width of T lies within
// the buffer.
template <typename T>
void Put(Bytes& bytes, size_t offset, T value)
{
    WriteLittleEndian<T>(&bytes[offset], value);
}

bool Parses(const Bytes& bytes, ExecutableType type)
{
    return CreateDisassembler(ConstBufferView(bytes.data(), bytes.size()), type) != nullptr;
}

} // namespace

TEST(TrellisExecutables, ElfHeaderRules)
{
    TrellisLogCapture capture;
    const Bytes x86 = LoadFixture("elf_x86", 1);
    const Bytes x64 = LoadFixture("elf_x64", 1);
    ASSERT_TRUE(Parses(x86, kExeTypeElfX86));
    ASSERT_TRUE(Parses(x64, kExeTypeElfX64));
    EXPECT_FALSE(Parses(x86, kExeTypeElfX64)) << "class and machine";
    EXPECT_FALSE(Parses(x86, kExeTypeElfAArch32)) << "machine";
    EXPECT_FALSE(Parses(x64, kExeTypeWin32X64));
    // A 32-bit ELF header takes 52 bytes, so this is one byte too short.
    EXPECT_FALSE(Parses(Bytes(x86.begin(), x86.begin() + 51), kExeTypeElfX86));

    struct Case
    {
        const char* name;
        size_t offset;
        uint32_t value;
        int width;
        bool parses;
    };
    // Both offsets are those of the 32-bit header, which all the cases below are written for.
    const uint32_t shoff = ReadLittleEndian<uint32_t>(&x86[32]);
    const uint16_t shnum = ReadLittleEndian<uint16_t>(&x86[48]);
    // Each case overwrites one field in a copy of a good file and says whether it should still
    // parse. Three cases must pass, so the test also notices a parser that refuses too much.
    // Section indices run from 0 to shnum - 1, so shnum itself is the first bad name table index.
    // The last case changes the address of section 1, as section 0 is the empty one.
    const Case cases[] = {
        {"big-endian", 5, 2, 1, false},
        {"relocatable object", 16, 1, 2, false},
        {"executable", 16, 2, 2, true},
        {"shared object", 16, 3, 2, true},
        {"version", 20, 2, 4, false},
        {"header version", 6, 0, 1, false},
        {"section header size", 46, 64, 2, false},
        {"program header size is not checked", 42, 99, 2, true},
        {"no section headers", 48, 0, 2, false},
        {"name table index past the table", 50, shnum, 2, false},
        {"section table past the end", 32, static_cast<uint32_t>(x86.size()), 4, false},
        {"section past the address limit", shoff + 40 + 12, 0x7FFF0000, 4, false},
    };
    for (const Case& c : cases)
    {
        // Starts from the good file each time, so the cases do not add up.
        Bytes bytes = x86;
        if (c.width == 1) bytes[c.offset] = static_cast<uint8_t>(c.value);
        if (c.width == 2) Put<uint16_t>(bytes, c.offset, static_cast<uint16_t>(c.value));
        if (c.width == 4) Put<uint32_t>(bytes, c.offset, c.value);
        EXPECT_EQ(Parses(bytes, kExeTypeElfX86), c.parses) << c.name;
    }

    // Bytes past what the headers account for are cut from the image, and an
    // element holding them is refused by the apply.
    Bytes overlay = x86;
    overlay.insert(overlay.end(), 100, 0xAB);
    auto disassembler =
        CreateDisassembler(ConstBufferView(overlay.data(), overlay.size()), kExeTypeElfX86);
    ASSERT_TRUE(disassembler);
    // The image ends where it did without the 100 added bytes.
    EXPECT_EQ(disassembler->size(), x86.size());
    trellis_writer::Element element;
    // The element still claims the full length, so its size and that of the shortened image differ
    // by 100, and the apply has to refuse instead of treating the rest as part of the program.
    element.old_length = static_cast<uint32_t>(overlay.size());
    element.new_length = static_cast<uint32_t>(overlay.size());
    element.exe_type = kExeTypeElfX86;
    element.equivalences = {{0, 0, static_cast<uint32_t>(overlay.size())}};
    const Bytes patch = trellis_writer::EncodePatch(
        trellis_writer::HeaderFor(overlay, overlay), {element});
    EXPECT_FALSE(ApplyAll(patch, overlay));
    EXPECT_EQ(capture.errors().back(), "Disassembler and element size mismatch");

    // Relocation sections of another entry size give no abs32 locations.
    Bytes odd = x86;
    size_t changed = 0;
    for (uint32_t i = 0; i < shnum; ++i)
    {
        const size_t header = shoff + i * 40;
        // Type 9 marks relocation entries without an addend, which take 8 bytes each in a 32-bit
        // file. Declaring 12 makes the section one that the disassembler does not read.
        if (ReadLittleEndian<uint32_t>(&odd[header + 4]) == 9)
        {
            Put<uint32_t>(odd, header + 36, 12);
            ++changed;
        }
    }
    // Without a changed section the checks below would be looking at an unaltered file.
    ASSERT_GT(changed, 0u);
    auto without = CreateDisassembler(ConstBufferView(odd.data(), odd.size()), kExeTypeElfX86);
    ASSERT_TRUE(without);
    EXPECT_TRUE(static_cast<DisassemblerElfX86&>(*without).abs32_locations().empty());
    // The upper limit lies far beyond the image, so the reader covers all of it, and even so there
    // is nothing to find.
    EXPECT_FALSE(without->DescribeReferenceGroups()[0].reader_factory(0, 0x7FFFFFFF)->NextReference());
}

TEST(TrellisExecutables, PeHeaderRules)
{
    TrellisLogCapture capture;
    const Bytes pe = LoadFixture("pe_x86", 1);
    ASSERT_TRUE(Parses(pe, kExeTypeWin32X86));
    EXPECT_FALSE(Parses(pe, kExeTypeWin32X64));
    EXPECT_FALSE(Parses(pe, kExeTypeElfX86));
    const uint32_t header = ReadLittleEndian<uint32_t>(&pe[0x3C]);
    const uint32_t optional = header + 24;
    const uint16_t sections = ReadLittleEndian<uint16_t>(&pe[header + 6]);
    // The section table follows the optional header, which is 224 bytes in a 32-bit image with the
    // usual sixteen directories.
    const uint32_t table = optional + 224;

    Bytes five = pe; // five data directories
    // Size and count are changed together: 0x60 + 5 * 8 = 136 bytes hold the directories 0 to 4.
    // The base relocations would be number 5, so that entry is not there.
    Put<uint16_t>(five, header + 20, 0x60 + 5 * 8);
    Put<uint32_t>(five, optional + 0x5C, 5);
    EXPECT_FALSE(Parses(five, kExeTypeWin32X86));
    Bytes signature = pe;
    // Leaves almost no room for the headers: a file of 1000 bytes gives 992, with 8 bytes after
    // it. The offset stays a multiple of 8, so alignment cannot be the reason for the refusal.
    Put<uint32_t>(signature, 0x3C, static_cast<uint32_t>(pe.size() - 2) & ~7u);
    EXPECT_FALSE(Parses(signature, kExeTypeWin32X86)) << "signature that does not fit";
    Bytes no_code = pe;
    for (uint32_t i = 0; i < sections; ++i)
    {
        const size_t characteristics = table + i * 40 + 36;
        // Clears the flag that marks a section as executable and leaves the others alone. An image
        // without any executable section has to be refused.
        Put<uint32_t>(no_code, characteristics,
                      ReadLittleEndian<uint32_t>(&no_code[characteristics]) & ~0x20000000u);
    }
    EXPECT_FALSE(Parses(no_code, kExeTypeWin32X86));

    // Out-of-order sections are accepted with a warning each.
    Bytes swapped = pe;
    // Exchanges the first two entries of the table, 40 bytes each. Entry 1 then has a lower
    // address than entry 0, which is the section that the warning names.
    std::swap_ranges(swapped.begin() + table, swapped.begin() + table + 40,
                     swapped.begin() + table + 40);
    // The earlier parses have logged messages too, and the check below looks at the first line.
    capture.lines().clear();
    EXPECT_TRUE(Parses(swapped, kExeTypeWin32X86));
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines()[0].text, "RVA anomaly found for Section 1");

    Bytes overlay = pe;
    overlay.insert(overlay.end(), 64, 0);
    auto disassembler =
        CreateDisassembler(ConstBufferView(overlay.data(), overlay.size()), kExeTypeWin32X86);
    ASSERT_TRUE(disassembler);
    // As with ELF, bytes added behind the last section do not belong to the image.
    EXPECT_EQ(disassembler->size(), pe.size());

    // A relocation directory outside every section gives no relocations.
    Bytes lost = pe;
    // Changes the address of directory 5 and keeps its size, so the relocations are announced but
    // cannot be located.
    Put<uint32_t>(lost, optional + 0x60 + 40, 0x7FFF0000);
    auto without = CreateDisassembler(ConstBufferView(lost.data(), lost.size()), kExeTypeWin32X86);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->DescribeReferenceGroups()[0].reader_factory(0, 0x7FFFFFFF)->NextReference());
    // Absolute addresses are found by way of the relocations, so they vanish as well. Branches are
    // found in the code itself and must still be there.
    EXPECT_TRUE(static_cast<DisassemblerWin32X86&>(*without).abs32_locations().empty());
    EXPECT_FALSE(static_cast<DisassemblerWin32X86&>(*without).rel32_locations().empty());
}

namespace
{

// Branches that objdump decodes, as {instruction address, target address},
// keeping only the mnemonics in `mnemonics` (and, with `rel32_bytes`, only the
// 5- and 6-byte x86 forms whose displacement is 32 bits).
std::map<uint64_t, uint64_t> ObjdumpBranches(const std::string& objdump, const std::string& path,
                                             const std::regex& mnemonics, bool rel32_bytes)
{
    std::map<uint64_t, uint64_t> branches;
    // The groups are the address, the instruction bytes, the mnemonic and the start of the
    // operand. The operand has to begin with a hexadecimal digit, so indirect forms such as "call
    // *%rax" drop out here.
    const std::regex line_form(R"(^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2,8} ?)+)\s+(\S+)\s+([0-9a-f]+)\b)");
    std::istringstream lines(RunTool(objdump + " -d " + path));
    for (std::string line; std::getline(lines, line);)
    {
        std::smatch match;
        if (!std::regex_search(line, match, line_form)) continue;
        // The whole mnemonic has to match, so a longer name that merely contains one of the
        // branches is not taken.
        if (!std::regex_match(match[3].str(), mnemonics)) continue;
        const std::string bytes = match[2];
        if (rel32_bytes)
        {
            // Compares the bytes as printed: e8 is a call, e9 a jump, and 0f 80 to 0f 8f are the
            // conditional jumps. Short jumps with an 8-bit distance, such as eb or 74, are left
            // out because they are not among the references.
            const bool call_or_jump = bytes.rfind("e8 ", 0) == 0 || bytes.rfind("e9 ", 0) == 0;
            const bool conditional = bytes.rfind("0f 8", 0) == 0;
            if (!call_or_jump && !conditional) continue;
        }
        // The target is the last operand that precedes any comment or symbol; for
        // cbz/tbz the register operands come first.
        std::smatch target;
        // Searching after the mnemonic keeps the instruction bytes out of it. In "call 1040
        // <name>" the number before the angle bracket is the target, 0x1040.
        const std::string operands = line.substr(match.position(3) + match.length(3));
        if (!std::regex_search(operands, target, std::regex(R"(([0-9a-f]+) <)"))) continue;
        // Keyed by instruction address, so the caller can look up each of its own branches
        // directly.
        branches[std::stoull(match[1], nullptr, 16)] = std::stoull(target[1], nullptr, 16);
    }
    return branches;
}

} // namespace

TEST(TrellisExecutables, BranchTargetsMatchObjdump)
{
    struct Case
    {
        const char* fixture;
        const char* objdump;
        const char* mnemonics;
        bool rel32_bytes;
    };
    // Each ARM program is decoded in the state it was built for, so one of them needs an option.
    // The ARM patterns list the condition endings one by one, because a looser ending would also
    // accept unrelated names that start with b.
    const Case cases[] = {
        {"elf_x64", "objdump", "call|jmp|j[a-z]+", true},
        {"elf_x86", "i686-linux-gnu-objdump", "call|jmp|j[a-z]+", true},
        {"elf_aarch64", "aarch64-linux-gnu-objdump", "bl?|b\\.[a-z]+|cbn?z|tbn?z", false},
        {"elf_thumb2", "arm-linux-gnueabihf-objdump -M force-thumb", "(bl|blx|b)(eq|ne|cs|cc|mi|pl|hi|ls|ge|lt|gt|le)?(\\.n|\\.w)?", false},
        {"elf_arm", "arm-linux-gnueabihf-objdump", "(bl|blx|b)(eq|ne|cs|cc|mi|pl|hi|ls|ge|lt|gt|le)?", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.fixture);
        TrellisLogCapture capture;
        const std::string path = FixturePath(c.fixture, 2);
        const Bytes file = LoadFixture(c.fixture, 2);
        auto disassembler = CreateDisassembler(
            ConstBufferView(file.data(), file.size()), trellis_writer::DetectExecutableType(file));
        ASSERT_TRUE(disassembler);
        const std::map<uint64_t, uint64_t> objdump =
            ObjdumpBranches(c.objdump, path, std::regex(c.mnemonics), c.rel32_bytes);
        // Makes sure that the tool ran and that the expressions still fit its output.
        ASSERT_GT(objdump.size(), 20u);
        const AddressTranslator* translator = nullptr;
        if (auto* d = dynamic_cast<DisassemblerElfX64*>(disassembler.get()))
            translator = &d->translator();
        else if (auto* d = dynamic_cast<DisassemblerElfX86*>(disassembler.get()))
            translator = &d->translator();
        else if (auto* d = dynamic_cast<DisassemblerElfAArch32*>(disassembler.get()))
            translator = &d->translator();
        else if (auto* d = dynamic_cast<DisassemblerElfAArch64*>(disassembler.get()))
            translator = &d->translator();
        ASSERT_TRUE(translator);
        const bool intel = c.rel32_bytes;
        // Ours, by instruction address: x86 fields start after the opcode.
        std::map<uint64_t, uint64_t> ours;
        for (const ReferenceGroupInfo& group : disassembler->DescribeReferenceGroups())
        {
            // Pool 2 holds the branches. Relocations and absolute addresses have no counterpart in
            // the tool's list.
            if (group.pool_tag != 2) continue;
            auto reader = group.reader_factory(0, static_cast<offset_t>(disassembler->size()));
            while (std::optional<Reference> reference = reader->NextReference())
            {
                uint64_t address = translator->OffsetToRva(reference->location);
                // An x86 reference is the displacement, which lies after the opcode: one byte for
                // e8 and e9, two for the conditional jumps. A call at 0x1000 has its field at
                // 0x1001, so 1 is taken off to get the key that objdump uses. ARM references
                // already start at the instruction.
                if (intel) address -= file[reference->location - 1] == 0xE8 ||
                                              file[reference->location - 1] == 0xE9
                                          ? 1
                                          : 2;
                ours[address] = translator->OffsetToRva(reference->target);
            }
        }
        size_t both = 0, only_objdump = 0;
        for (const auto& [address, target] : ours)
        {
            auto found = objdump.find(address);
            if (found == objdump.end()) continue; // data decoded as code, or a form objdump names otherwise
            ++both;
            EXPECT_EQ(found->second, target) << std::hex << address;
        }
        for (const auto& [address, target] : objdump)
            if (!ours.count(address)) ++only_objdump;
        // Addresses found on one side alone are passed over, so a minimum of shared ones is needed
        // for the comparison to mean anything.
        EXPECT_GT(both, 20u);
        // Misses are branches out of their section (x86 calls into the PLT)
        // or into the ARM-mode PLT; an AArch64 branch into code is never missed.
        if (std::string(c.fixture) == "elf_aarch64")
        {
            for (const auto& [address, target] : objdump)
            {
                if (ours.count(address)) continue;
                // A target without a place in the file maps to kInvalidOffset. That is the one
                // accepted reason for objdump to list a branch that the disassembler did not
                // report.
                const offset_t offset = translator->RvaToOffset(static_cast<rva_t>(target));
                EXPECT_EQ(offset, kInvalidOffset) << std::hex << "missed " << address << " -> " << target;
            }
        }
        // Records how far the two sides agree, so that a drop can be seen in the report even while
        // the test passes.
        RecordProperty(std::string(c.fixture) + "_branches",
                       std::to_string(both) + " agree, " + std::to_string(only_objdump) +
                           " only in objdump");
    }
}
