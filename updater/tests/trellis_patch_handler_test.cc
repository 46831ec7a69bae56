// The updater's Trellis handler over real files: a whole patch read from its
// stream and applied into the new file, and each engine failure turned into
// its error number with the engine's log lines, also inside the update log.
#include "trellis_patch_handler.hh"

#include "error_numbers.hh"
#include "tools/trellis_writer.hh"
#include "trellis_test_support.hh"
#include "update_log.hh"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>

using trellis_writer::Bytes;
using trellis_writer::Element;

namespace
{

// gtest builds a new fixture object for each test, so m_directory is constructed anew each time.
// Run, Write and Read agree on two file names inside it: "patch" for the input and "new" for the
// result.
class TrellisHandlerTest : public testing::Test
{
protected:
    std::string Path(const std::string& name) const { return m_directory.path + "/" + name; }

    // The temporary stream is destroyed at the end of the statement. This flushes and closes the
    // file before a following fopen on the same path looks at it.
    static void Write(const std::string& path, const Bytes& bytes)
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    static Bytes Read(const std::string& path) { return TrellisReadFile(path); }

    // ReadHeader then Apply as the patch action does; the result number of
    // the first failing step, with the new file left at Path("new").
    int Run(const Bytes& patch, const Bytes& old_file, TrellisPatchHandler& handler)
    {
        Write(Path("patch"), patch);
        FILE* patch_stream = fopen(Path("patch").c_str(), "rb");
        // The EXPECT form is needed here because the ASSERT macros return without a value and so
        // cannot be used in a function that returns int.
        EXPECT_TRUE(patch_stream);
        int result = handler.ReadHeader(patch_stream);
        // "new" is created only after the header was accepted. After a failed ReadHeader the file
        // may not exist, so callers check its contents only when the read is known to succeed.
        if (result == 0)
        {
            // The mode "wb+" gives a descriptor open for both reading and writing, which a shared
            // writable mapping needs. The last test shows WRITE_ERROR for a stream opened with
            // "rb".
            FILE* out = fopen(Path("new").c_str(), "wb+");
            EXPECT_TRUE(out);
            result = handler.Apply(old_file.data(), old_file.size(), out);
            // Release runs only after a successful Apply, so its own failure can become the result
            // but cannot hide an earlier one.
            if (result == 0) result = handler.Release();
            fclose(out);
        }
        fclose(patch_stream);
        return result;
    }

    static Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

    TempDirectory m_directory{"trellis-test"};
};

} // namespace

TEST_F(TrellisHandlerTest, AppliesAWholePatch)
{
    // The old file has 3000 + 15 + 3000 = 6015 bytes and the new one 2990 + 12 + 3100 = 6102, so
    // unchanged runs, a replaced middle and a changed length all occur in one patch.
    const Bytes old_file =
        Text(std::string(3000, 'a') + "the middle part" + std::string(3000, 'z'));
    const Bytes new_file = Text(std::string(2990, 'a') + "a new middle" + std::string(3100, 'z'));
    const Bytes patch = trellis_writer::MakePatch(old_file, new_file, 2);
    TrellisLogCapture capture;
    TrellisPatchHandler handler;
    Write(Path("patch"), patch);
    FILE* patch_stream = fopen(Path("patch").c_str(), "rb");
    ASSERT_EQ(handler.ReadHeader(patch_stream), 0);
    EXPECT_EQ(handler.GetSourceSize(), old_file.size());
    EXPECT_EQ(handler.GetDestSize(), new_file.size());
    uint32_t crc = 0;
    // The checksum computed over the old bytes has to equal the one the patch header carries for
    // its source.
    EXPECT_EQ(handler.ComputeCrc(old_file.data(), old_file.size(), &crc), 0);
    EXPECT_EQ(crc, handler.GetSourceCrc());
    // A null pointer is accepted together with length 0, and the checksum of no bytes is 0.
    EXPECT_EQ(handler.ComputeCrc(nullptr, 0, &crc), 0);
    EXPECT_EQ(crc, 0u);
    fclose(patch_stream);

    // A second handler takes the whole path through Run, because the first one was used just for
    // its header and checksum and was never applied.
    TrellisPatchHandler applier;
    EXPECT_EQ(Run(patch, old_file, applier), 0);
    EXPECT_EQ(Read(Path("new")), new_file);
    EXPECT_TRUE(capture.errors().empty());

    // Once released, the handler has nothing to read with or apply.
    FILE* again = fopen(Path("patch").c_str(), "rb");
    EXPECT_EQ(applier.ReadHeader(again), UNUSABLE_PATCH_ERROR);
    // The stream passed as the new file is read-only, which would give WRITE_ERROR if mapping were
    // tried. UNUSABLE_PATCH_ERROR shows that the missing patch is noticed first.
    EXPECT_EQ(applier.Apply(old_file.data(), old_file.size(), again), UNUSABLE_PATCH_ERROR);
    fclose(again);
}

TEST_F(TrellisHandlerTest, FailuresBecomeErrorNumbers)
{
    const Bytes old_file = Text("old contents of the file, long enough to be matched");
    const Bytes new_file = Text("new contents of the file, long enough to be matched!");
    const Bytes good = trellis_writer::MakePatch(old_file, new_file);

    Bytes wrong_crc = good;
    // Flipping one bit changes the stored value whatever it was. The header still parses, so the
    // mismatch shows up only once the new image has been built.
    wrong_crc[20] ^= 1; // new CRC-32
    trellis_writer::Header empty_header;
    // The old size must be right, since Apply refuses a source of another size before it maps
    // anything. The new size keeps its default, and a new file of zero bytes cannot be mapped.
    empty_header.old_size = static_cast<uint32_t>(old_file.size());
    Element dex;
    dex.old_length = static_cast<uint32_t>(old_file.size());
    dex.new_length = static_cast<uint32_t>(new_file.size());
    dex.exe_type = trellis::kExeTypeDex;
    dex.version = 0xFFFF;
    // With no equivalences, the extra data has to supply the whole new file. The reader therefore
    // accepts this element, and it fails later, when plain text is to be taken apart as Dex.
    dex.extra_data = new_file;
    Bytes truncated = good;
    // The patch ends with the four-byte pool_count, so losing one byte leaves everything before it
    // readable.
    truncated.pop_back();

    struct Case
    {
        const char* name;
        Bytes patch;
        int result;
        // The complete list of error lines in order: where the engine finds the fault its own line
        // comes first, followed by the line for the step that failed.
        std::vector<std::string> errors;
    } cases[] = {
        {"not a patch",
         Text("neither format at all, just text"),
         READ_ERROR,
         {"Patch contains invalid magic.", "Error reading patch header."}},
        {"truncated",
         truncated,
         READ_ERROR,
         {"Impossible to read pool_count from source.", "Error reading patch header."}},
        {"empty file", Bytes{}, READ_ERROR, {"Error with patch file: Can't map file to memory."}},
        {"wrong new crc",
         wrong_crc,
         CRC_ERROR,
         {"Invalid aNewImage.", "Fatal error encountered while applying patch."}},
        {"nothing to map",
         trellis_writer::EncodePatch(empty_header, {}),
         WRITE_ERROR,
         {"Error with new file: Can't map file to memory."}},
        {"element fails",
         trellis_writer::EncodePatch(trellis_writer::HeaderFor(old_file, new_file), {dex}),
         UNUSABLE_PATCH_ERROR,
         {"Failed to create Disassembler", "Fatal error encountered while applying patch."}},
    };
    for (const Case& c : cases)
    {
        // A new capture for each case keeps the lines of one failure out of the next comparison.
        TrellisLogCapture capture;
        TrellisPatchHandler handler;
        EXPECT_EQ(Run(c.patch, old_file, handler), c.result) << c.name;
        EXPECT_EQ(capture.errors(), c.errors) << c.name;
    }
}

TEST_F(TrellisHandlerTest, RefusesUnusableStreamsAndSources)
{
    const Bytes old_file = Text("some old bytes to be patched by the handler");
    const Bytes patch = trellis_writer::MakePatch(old_file, Text("some new bytes"));
    TrellisLogCapture capture;

    // A stream whose descriptor is gone cannot be duplicated.
    Write(Path("patch"), patch);
    FILE* broken = fopen(Path("patch").c_str(), "rb");
    // The FILE object stays allocated although its descriptor is closed, so fclose is still needed
    // below to free it.
    close(fileno(broken));
    TrellisPatchHandler handler;
    EXPECT_EQ(handler.ReadHeader(broken), READ_ERROR);
    fclose(broken);
    EXPECT_EQ(capture.errors(), std::vector<std::string>{"Invalid patch file."});

    // Apply before a successful read, or with a source of another size, never
    // reaches the engine.
    capture.lines().clear();
    FILE* out = fopen(Path("new").c_str(), "wb+");
    TrellisPatchHandler unread;
    EXPECT_EQ(unread.Apply(old_file.data(), old_file.size(), out), UNUSABLE_PATCH_ERROR);
    FILE* patch_stream = fopen(Path("patch").c_str(), "rb");
    // This is the handler whose read failed above: a failed ReadHeader does not stop a later one
    // from succeeding.
    ASSERT_EQ(handler.ReadHeader(patch_stream), 0);
    EXPECT_EQ(handler.Apply(old_file.data(), old_file.size() - 1, out), UNUSABLE_PATCH_ERROR);
    EXPECT_EQ(capture.errors(),
              (std::vector<std::string>{"No patch to apply.", "Invalid aOldImage."}));
    fclose(out);
    // The size is checked after fclose, so buffered output would count too. Zero bytes means that
    // neither refused Apply wrote to the file or resized it.
    EXPECT_EQ(Read(Path("new")).size(), 0u);

    // A new file opened read-only cannot be mapped for writing.
    FILE* read_only = fopen(Path("new").c_str(), "rb");
    capture.lines().clear();
    // The patch read above is still held after the refusal for a wrong source size, so this call
    // gets as far as mapping the new file.
    EXPECT_EQ(handler.Apply(old_file.data(), old_file.size(), read_only), WRITE_ERROR);
    EXPECT_EQ(capture.errors(),
              std::vector<std::string>{"Error with new file: Can't map file to memory."});
    fclose(read_only);
    fclose(patch_stream);
}

TEST_F(TrellisHandlerTest, EngineMessagesReachTheUpdateLog)
{
    // Without the hooks, the default output is used: the handler declines.
    EXPECT_FALSE(TrellisLogHandler(2, "file", 1, 0, "text"));

    UpdateLog& log = UpdateLog::GetPrimaryLog();
    log.Open(Path("update.log").c_str());
    InstallTrellisLogHooks();
    TrellisPatchHandler handler;
    // The old file can be empty because ReadHeader fails and Apply is not reached.
    EXPECT_EQ(Run(Text("this is not a patch in any format"), Bytes{}, handler), READ_ERROR);
    log.Finish();
    // The hook is process-wide, so it is removed before later tests log, by which time this update
    // log is finished.
    logging::SetLogMessageHandler(nullptr);

    const Bytes contents = Read(Path("update.log"));
    const std::string text(contents.begin(), contents.end());
    EXPECT_NE(text.find("] Patch contains invalid magic.\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": [trellis:ERROR:"), std::string::npos) << text;
    EXPECT_NE(text.find("Error reading patch header.\n"), std::string::npos) << text;
    // Engine status 4 becomes error 6, the same pair as in the table of the next test.
    EXPECT_NE(text.find("FromTrellisStatus: encountered trellis error 4, converting to updater "
                        "error 6\n"),
              std::string::npos)
        << text;
}

TEST(TrellisStatus, ConvertsToErrorNumbers)
{
    // Several statuses share an error number: 2 and 4 give 6, 6 and 7 give 4. The values 10 and -3
    // give 41, the same number as status 1.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 41}, {2, 6},    {3, 7},   {4, 6},  {5, 64},
                                         {6, 4}, {7, 4},  {100, 12}, {10, 41}, {-3, 41}};
    for (auto [status, error] : cases) EXPECT_EQ(FromTrellisStatus(status), error) << status;
}
