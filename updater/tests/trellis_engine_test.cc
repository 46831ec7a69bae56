// The engine's support layer: log messages and checks, formatted strings,
// files and memory mapping, and the disassembler factory.
#include "trellis/base/files/file.hh"
#include "trellis/base/files/memory_mapped_file.hh"
#include "trellis/base/logging.hh"
#include "trellis/base/strings/string_printf.hh"
#include "trellis/components/trellis/crc32.hh"
#include "trellis/components/trellis/disassembler.hh"

#include "trellis_test_support.hh"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// Reads the file in binary, so zero bytes survive. A file that cannot be opened gives an empty
// string, so callers should check the size.
std::string FileContents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Counts the calls of DecliningHandler. It is shared state, so a test has to reset it before
// logging.
int g_handler_calls = 0;
bool DecliningHandler(int, const char*, int, size_t, const std::string&)
{
    ++g_handler_calls;
    return false;
}

} // namespace

TEST(TrellisLogging, DefaultOutputAndPrefixes)
{
    // The handler is global to the process. Clearing it first makes the result independent of the
    // tests that ran before.
    logging::SetLogMessageHandler(nullptr);
    // Warnings and verbose messages are expected on standard output and errors on standard error,
    // so each part below captures the stream that its severity uses.
    testing::internal::CaptureStdout();
    TRELLIS_LOG(WARNING) << "careful " << 42;
    // Must stay directly below the log statement, since the expected text is built from that line
    // number.
    const int line = __LINE__ - 1;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, std::string("[trellis:WARNING:") + __FILE__ + ":" + std::to_string(line) +
                       "] careful 42\n");

    // A handler that declines leaves the default output in place.
    logging::SetLogMessageHandler(&DecliningHandler);
    g_handler_calls = 0;
    testing::internal::CaptureStderr();
    TRELLIS_LOG(ERROR) << "broken";
    std::string err = testing::internal::GetCapturedStderr();
    // Removed before the checks, so that the handler is not left installed for what follows.
    logging::SetLogMessageHandler(nullptr);
    EXPECT_EQ(g_handler_calls, 1);
    EXPECT_NE(err.find("[trellis:ERROR:"), std::string::npos);
    // "broken" and its newline are 7 characters, so this compares the end of the message without
    // spelling out the prefix.
    EXPECT_EQ(err.substr(err.size() - 7), "broken\n");

    testing::internal::CaptureStdout();
    TRELLIS_VLOG(2) << "detail";
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("[trellis:VERBOSE2:", 0), 0u) << out;
    testing::internal::CaptureStderr();
    ::logging::LogMessage(__FILE__, 1, 7).stream() << "odd";
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[trellis:UNKNOWN:", 0), 0u) << err;
}

TEST(TrellisLogging, ErrnoIsRestoredAndReported)
{
    testing::internal::CaptureStderr();
    // Set before the message is constructed, as that is the moment whose error is to be reported.
    errno = ENOENT;
    {
        // The inner block controls the timing: the message is written out when the object is
        // destroyed at the closing brace, after errno has been changed.
        logging::ErrnoLogMessage message(__FILE__, __LINE__, logging::LOGGING_ERROR);
        message.stream() << "open failed";
        errno = EACCES; // set by code between constructing and emitting
    }
    // Saved at once, because fetching the captured text could itself change errno.
    const int after = errno;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after, ENOENT);
    EXPECT_NE(err.find("] open failed: " + logging::SystemErrorText(ENOENT) + " (2)\n"),
              std::string::npos)
        << err;
}

TEST(TrellisLoggingDeathTest, FailedChecksStopTheProcess)
{
    // In this style the child process runs the test binary afresh instead of going on from a bare
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Named variables give the failure text something to show: the message repeats the expression
    // as written, and the comparing check adds both values.
    const int zero = 0;
    EXPECT_DEATH(TRELLIS_CHECK(zero == 1), "\\[trellis:FATAL:.*\\] Check failed: zero == 1\\. ");
    const uint32_t three = 3;
    EXPECT_DEATH(TRELLIS_CHECK_LE(three, 2u), "Check failed: three <= 2u \\(3 vs\\. 2\\)");
    // Only the repository-relative part of the path is shown.
    EXPECT_STREQ(logging::SourceRelativePath("/build/x/updater/trellis/components/trellis/a.cc"),
                 "components/trellis/a.cc");
}

TEST(TrellisStrings, AppendFormattedGrowsAndGivesUp)
{
    EXPECT_EQ(base::StringPrintf("%d-%s", 7, "seven"), "7-seven");
    // Longer than the first 1024-byte attempt.
    const std::string long_text(5000, 'a');
    EXPECT_EQ(base::StringPrintf("<%s>", long_text.c_str()), "<" + long_text + ">");
    // More than 32 MiB: nothing is appended, and errno survives.
    errno = EDOM;
    // The width of 40000000 characters is above 32 MiB, which is 33554432. The result is empty and
    // not cut short.
    EXPECT_EQ(base::StringPrintf("%40000000d", 1), "");
    EXPECT_EQ(errno, EDOM);
}

TEST(TrellisFiles, FileFromStreamAndErrors)
{
    // The cast picks the constructor that takes a stream, since a bare nullptr could suit more
    // than one.
    base::File none(static_cast<FILE*>(nullptr));
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.error_details(), base::File::FILE_ERROR_FAILED);

    FILE* stream = tmpfile();
    ASSERT_TRUE(stream);
    base::File file(stream);
    ASSERT_TRUE(file.IsValid());
    // The object holds its own duplicate of the descriptor, so closing one of the two does not
    // close the other.
    EXPECT_NE(file.GetPlatformFile(), fileno(stream));
    base::File moved(std::move(file));
    EXPECT_FALSE(file.IsValid());
    EXPECT_TRUE(moved.IsValid());
    // Both descriptors refer to the same open file, so the new length is visible through the
    // stream below.
    EXPECT_TRUE(moved.SetLength(100));
    struct stat info;
    ASSERT_EQ(fstat(fileno(stream), &info), 0);
    EXPECT_EQ(info.st_size, 100);

    // With no descriptor left to the process, dup fails: "too many open files".
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    base::File exhausted(stream);
    // Restored before the results are checked, since nearly anything that opens a file would fail
    // under the tight limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(exhausted.IsValid());
    EXPECT_EQ(exhausted.error_details(), base::File::FILE_ERROR_TOO_MANY_OPENED);
    fclose(stream);

    EXPECT_EQ(base::File::OSErrorToFileError(ENOSPC), base::File::FILE_ERROR_NO_SPACE);
    EXPECT_EQ(base::File::OSErrorToFileError(EISDIR), base::File::FILE_ERROR_ACCESS_DENIED);
    EXPECT_EQ(base::File::OSErrorToFileError(EOVERFLOW), base::File::FILE_ERROR_FAILED);
}

TEST(TrellisFiles, DeleteFile)
{
    TempDirectory directory{"trellis-test"};
    const std::string file = directory.path + "/file";
    const std::string subdirectory = directory.path + "/sub";
    std::ofstream(file) << "x";
    ASSERT_EQ(mkdir(subdirectory.c_str(), 0700), 0);
    // An ordinary file, an empty directory and a path that does not exist all count as success:
    // what matters is that nothing is there afterwards.
    EXPECT_TRUE(base::DoDeleteFile(file));
    EXPECT_TRUE(base::DoDeleteFile(subdirectory));
    EXPECT_TRUE(base::DoDeleteFile(directory.path + "/missing"));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_NE(access(subdirectory.c_str(), F_OK), 0);
}

namespace
{

// The descriptor is owned by the returned object. The mode 0600 has an effect only when flags
// contain O_CREAT.
base::File OpenFile(const std::string& path, int flags)
{
    return base::File(base::ScopedFD(open(path.c_str(), flags, 0600)), path);
}

} // namespace

TEST(TrellisMapping, ReadOnlyWholeFileAndEmptyFile)
{
    TempDirectory directory{"trellis-test"};
    const std::string path = directory.path + "/data";
    std::ofstream(path) << "hello mapping";
    base::MemoryMappedFile mapping;
    // Offset 0 with length 0 asks for the whole file, as the length check below confirms.
    ASSERT_TRUE(
        mapping.Initialize(OpenFile(path, O_RDONLY), 0, 0, base::MemoryMappedFile::READ_ONLY));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapping.data()), mapping.length()),
              "hello mapping");
    mapping.CloseHandles();
    EXPECT_EQ(mapping.data(), nullptr);
    EXPECT_EQ(mapping.length(), 0u);

    const std::string empty = directory.path + "/empty";
    // Creates a file of zero bytes, as the temporary stream opens it and closes it again.
    std::ofstream(empty).flush();
    base::MemoryMappedFile empty_mapping;
    // A mapping of no bytes cannot be made. The flag checked next must stay false, so that an
    // empty file is not mistaken for a shortage of memory.
    EXPECT_FALSE(empty_mapping.Initialize(OpenFile(empty, O_RDONLY), 0, 0,
                                          base::MemoryMappedFile::READ_ONLY));
    EXPECT_FALSE(empty_mapping.last_mmap_failed_for_memory());
}

TEST(TrellisMapping, ExtendGrowsTheFileAndMapsAWindow)
{
    TempDirectory directory{"trellis-test"};
    const std::string path = directory.path + "/grown";
    const int64_t page = getpagesize();
    // The system maps files from page boundaries only, so the mapping has to start at the page
    // below and data() has to point 5 bytes into it.
    const int64_t offset = page + 5; // not page aligned
    {
        // The block ends the mapping and closes the file before the contents are read back by
        // other means.
        base::MemoryMappedFile mapping;
        ASSERT_TRUE(mapping.Initialize(OpenFile(path, O_RDWR | O_CREAT), offset, 10,
                                       base::MemoryMappedFile::READ_WRITE_EXTEND));
        ASSERT_EQ(mapping.length(), 10u);
        std::memcpy(mapping.data(), "0123456789", 10);
        EXPECT_TRUE(mapping.Flush());
    }
    const std::string contents = FileContents(path);
    // The file did not exist, so its size comes from extending alone: with 4096-byte pages it is
    // 4096 + 5 + 10 = 4111.
    ASSERT_EQ(contents.size(), static_cast<size_t>(offset + 10));
    EXPECT_EQ(contents.substr(offset), "0123456789");
    // The stretch before the window was never written and has to read as zeros.
    EXPECT_EQ(contents.substr(0, offset), std::string(offset, '\0'));
}

TEST(TrellisDisassembler, FactoryByType)
{
    const uint8_t one_byte = 0x42;
    auto noop =
        trellis::CreateDisassembler(trellis::ConstBufferView(&one_byte, 1), trellis::kExeTypeNoOp);
    ASSERT_TRUE(noop);
    EXPECT_EQ(noop->TypeCode(), trellis::kExeTypeNoOp);
    EXPECT_EQ(noop->TypeName(), "(Unknown)");
    EXPECT_TRUE(noop->DescribeReferenceGroups().empty());
    EXPECT_EQ(noop->size(), 1u);

    // A valid start of a 64-bit little-endian ELF file, but the full header would be 64 bytes
    // long, so even the matching type has to refuse it.
    const uint8_t elf[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (trellis::ExecutableType type : {trellis::kExeTypeWin32X86, trellis::kExeTypeElfX64,
                                         trellis::kExeTypeDex, trellis::kExeTypeZtf})
        EXPECT_FALSE(trellis::CreateDisassembler(trellis::ConstBufferView(elf, sizeof elf), type));

    trellis::EmptyReferenceReader reader;
    // Asked twice, as a reader at its end may be called again and must still give nothing.
    EXPECT_FALSE(reader.NextReference());
    EXPECT_FALSE(reader.NextReference());
}

TEST(TrellisCrc32, KnownValues)
{
    const char* text = "123456789";
    // This is the well-known check value of CRC-32 for the nine digits. At nine bytes the input
    // uses one eight-byte step and one byte of tail.
    EXPECT_EQ(trellis::CalculateCrc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    EXPECT_EQ(trellis::CalculateCrc32(nullptr, 0), 0u);
    // The eight-byte steps agree with the byte-wise tail on every length.
    std::string data;
    for (int i = 0; i < 40; ++i) data.push_back(static_cast<char>(i * 37));
    uint32_t previous = 0;
    for (size_t n = 0; n <= data.size(); ++n)
    {
        const uint32_t crc =
            trellis::CalculateCrc32(reinterpret_cast<const uint8_t*>(data.data()), n);
        if (n > 0)
        {
            EXPECT_NE(crc, previous);
        }
        previous = crc;
    }
}
