// The archive reader and the signature check against archives made by the
// test archive writer (tools/upk_writer.py) with the build's test keys, and
// against hand-built archives for the index and decoder edge cases.
#include <gtest/gtest.h>
#include <nss.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive_reader.hh"
#include "error_numbers.hh"
#include "signature.hh"
#include "temp_directory.hh"
#include "tests/file_environment.hh"

// Builds given their own certificates (UPDATER_SIGNING_CERTIFICATES) have no
// test keys; the default build, and so CI, always has them.
#ifndef UPDATER_TEST_KEYS
#define UPDATER_TEST_KEYS ""
#endif
// Checks the archive reader and the signature check from outside, by return codes, extracted
// contents and the exact text on standard error. A test builds archive bytes with Writer or
// Handmade, may damage them, and passes them to Open, which saves them to a file and loads that
// into the one archive slot that upk_current returns. The helpers reuse fixed file names in one
// temporary directory, and the slot is shared as well, so a later call replaces what an earlier
// one left. Tests that need signed archives start with this macro and are skipped in builds
// without keys.
#define REQUIRE_TEST_KEYS()                                                                        \
    if (!*UPDATER_TEST_KEYS) GTEST_SKIP() << "this build has no test signing keys"

namespace
{

using Bytes = std::vector<unsigned char>;

// Shared by every test of the program; removed when the program ends.
std::string TempDir()
{
    // Created by the first call; later calls return the same path, which is why the helpers' fixed
    // file names overwrite one another.
    static TempDirectory dir{"updater-archive-test"};
    return dir.path;
}

void WriteFile(const std::string& path, const std::string& data)
{
    // The unnamed stream is closed at the end of this statement, so the data has been written out
    // before anyone opens the file again.
    std::ofstream(path, std::ios::binary) << data;
}

Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty result rather than a failure, so the mistake
    // shows up in the caller's comparison.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The position is at the end after the extraction wrote its output. The rewind also makes the
// switch from writing to reading valid, which C streams require.
std::string Slurp(FILE* f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    return s;
}

// Runs the archive writer; returns the archive's bytes.
Bytes Writer(const std::string& args)
{
    std::string out = TempDir() + "/written.upk";
    std::string cmd =
        "python3 " UPDATER_SOURCE_DIR "/updater/tools/upk_writer.py " + out + " " + args;
    // EXPECT is used because ASSERT needs a function returning void. After a failed run the bytes
    // returned may be those of an earlier one, but the test is already marked as failed.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    return ReadFile(out);
}

// The keys are two paths joined by a colon: first:second gives first for 0 and second for other
// values. Without a colon both calls return the whole string, because npos + 1 wraps to 0.
std::string Key(int i)
{
    std::string keys = UPDATER_TEST_KEYS;
    size_t colon = keys.find(':');
    return i == 0 ? keys.substr(0, colon) : keys.substr(colon + 1);
}

std::string ItemFile(const std::string& name, const std::string& contents)
{
    std::string path = TempDir() + "/" + name;
    WriteFile(path, contents);
    return path;
}

// A signed archive with a manifest and one more item.
std::string SignedArgs(int key = 0)
{
    // The writer takes item contents from files, so each call rewrites m and a with the same text.
    // The result is meant to be extended with further options by the caller.
    return "--key " + Key(key) + " --item updatev3.manifest=" + ItemFile("m", "add \"a.txt\"\n") +
           " --item a.txt=" + ItemFile("a", "contents a");
}

// Loads bytes as the archive in the slot.
int Open(const Bytes& data)
{
    std::string path = TempDir() + "/test.upk";
    WriteFile(path, std::string(data.begin(), data.end()));
    // Empties the slot first, so that a failed load cannot leave the previous test's archive in
    // it.
    upk_close();
    return upk_open(path.c_str());
}

// Verification result and the standard error text it wrote.
std::pair<int, std::string> Verify(const Bytes& data, int cert = 0)
{
    EXPECT_EQ(Open(data), 0);
    // Capturing starts after the load, so the text returned comes from the verification alone.
    testing::internal::CaptureStderr();
    int rv = upk_verify_signatures(upk_current(), kSigningCertificates[cert].data,
                                   kSigningCertificates[cert].length);
    return {rv, testing::internal::GetCapturedStderr()};
}

// Overwrites four existing bytes, so at + 4 must not exceed the size. Each assignment keeps the
// low 8 bits: 2049 is stored as 0, 0, 8, 1.
void PutBe32(Bytes& b, size_t at, uint32_t v)
{
    b[at] = v >> 24;
    b[at + 1] = v >> 16;
    b[at + 2] = v >> 8;
    b[at + 3] = v;
}

void AppendBe32(Bytes& b, uint32_t v)
{
    b.push_back(v >> 24);
    b.push_back(v >> 16);
    b.push_back(v >> 8);
    b.push_back(v);
}

// One index entry as Handmade writes it, with no checks, so that impossible values can reach the
// reader.
struct RawItem
{
    std::string name;
    uint32_t offset; // from the start of the item data
    uint32_t length;
    uint32_t flags;
};

// An unsigned archive whose items are stored as given, with free index
// entries (for overlaps, duplicates and bad offsets).
Bytes Handmade(const std::string& itemData, const std::vector<RawItem>& items,
               const std::string& indexTail = "")
{
    // The fixed part puts the index offset at 4, the signature count at 16, the block count at 20,
    // the block size at 24, its identifier at 28 and the payload at 32. Tests patch these fields
    // by number, so the order here must not change.
    Bytes b = {'U', 'P', 'K', '1'};
    AppendBe32(b, 0); // index offset, patched below
    for (int i = 0; i < 8; ++i) b.push_back(0);
    AppendBe32(b, 0); // no signature
    AppendBe32(b, 1);
    // The NULs are added as characters because a literal's own terminator is not copied into the
    // string.
    std::string payload = std::string("release") + '\0' + "159.0" + '\0';
    // The size counts its own word and the identifier: the payload has 8 + 6 = 14 bytes, so 22 is
    // stored and the item data starts at 32 + 14 = 46.
    AppendBe32(b, uint32_t(8 + payload.size()));
    AppendBe32(b, 1);
    b.insert(b.end(), payload.begin(), payload.end());
    uint32_t dataStart = uint32_t(b.size());
    b.insert(b.end(), itemData.begin(), itemData.end());
    // The index follows the item data, so its offset is known only now: with one byte of data it
    // is 47.
    PutBe32(b, 4, uint32_t(b.size()));
    Bytes index;
    for (const RawItem& item : items)
    {
        // Offsets become positions in the archive, so 3 is stored as 49. UINT32_MAX is passed
        // through unchanged, since adding to it would wrap to a small offset.
        AppendBe32(index, item.offset == UINT32_MAX ? UINT32_MAX : dataStart + item.offset);
        AppendBe32(index, item.length);
        AppendBe32(index, item.flags);
        index.insert(index.end(), item.name.begin(), item.name.end());
        index.push_back(0);
    }
    // The tail is added before the size is taken, so the reader sees it as part of the index.
    index.insert(index.end(), indexTail.begin(), indexTail.end());
    AppendBe32(b, uint32_t(index.size()));
    b.insert(b.end(), index.begin(), index.end());
    return b;
}

// Compresses with the xz program itself, so that the decoder is checked
// against an independent encoder.
std::string Xz(const std::string& data, const std::string& options)
{
    std::string in = ItemFile("xz-input", data);
    std::string out = TempDir() + "/xz-output";
    // With -c the result goes to standard output, so the input file stays and the redirection
    // replaces the previous output.
    std::string cmd = "xz -c " + options + " " + in + " > " + out;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    Bytes b = ReadFile(out);
    return std::string(b.begin(), b.end());
}

std::pair<int, std::string> Extract(const Bytes& archive, const char* name)
{
    EXPECT_EQ(Open(archive), 0);
    const UpkItem* item = upk_find_item(upk_current(), name);
    // The -100 is this helper's own mark for a failed lookup and does not come from
    // upk_extract_item.
    if (!item) return {-100, ""};
    FILE* out = tmpfile();
    int rv = upk_extract_item(item, out);
    std::string text = Slurp(out);
    fclose(out);
    return {rv, text};
}

// NSS is initialized for this file's tests only, not for the other test files
// that share the program.
class Environment : public FileEnvironment
{
    void set_up() override { ASSERT_EQ(NSS_NoDB_Init(nullptr), SECSuccess); }
    void tear_down() override { upk_close(); }
};
// Allocated and never deleted, so it stays usable for as long as the program runs.
Environment& gEnvironment = *new Environment;
// The initialiser exists for its side effect: it registers the environment under this file's name.
// The constant is never read, hence the attribute, and it must follow gEnvironment because it uses
// it.
[[maybe_unused]] const bool kClaimed = gEnvironment.claim(__FILE__);

} // namespace

TEST(Signature, TamperedArchivesAreRefusedWithTheirMessages)
{
    REQUIRE_TEST_KEYS();
    const std::string verifyFailed = "ERROR: Error verifying signature.\n";
    // One signing run writes the intact archive and one copy per damaged
    // region.
    const std::string base = SignedArgs();
    // The returned bytes are ignored; the run leaves written.upk and, beside it, one file per
    // region with the region's name as suffix.
    Writer(base + " --corrupt all");
    const std::string written = TempDir() + "/written.upk";
    // Damage to the algorithm word is noticed while the signature block is parsed, before anything
    // is hashed. In the other regions it surfaces at the final comparison of digest and signature.
    const std::pair<const char*, std::string> regions[] = {
        {"magic", verifyFailed},
        {"field8", verifyFailed},
        {"signature", verifyFailed},
        {"sig-length", verifyFailed},
        {"block-count", verifyFailed},
        {"product-info", verifyFailed},
        {"index", verifyFailed},
        {"item", verifyFailed},
        {"sig-algorithm", "ERROR: Unknown signature algorithm ID.\n"},
    };
    const Bytes intact = ReadFile(written);
    EXPECT_EQ(Verify(intact), std::make_pair(0, std::string()));
    for (const auto& [region, expected] : regions)
    {
        SCOPED_TRACE(region);
        EXPECT_EQ(Verify(ReadFile(written + "." + region)), std::make_pair(-1, expected));
    }
    // Sizes 15 and 19 are the largest that fail the first and second header tests. At 24 the
    // algorithm at 20 is complete but the length is not, and 300 ends inside the signature. At 560
    // the whole signature entry is present, so parsing passes and the digest no longer fits.
    const std::pair<size_t, std::string> truncations[] = {
        {19, "ERROR: Could not read number of signatures.\n"},
        {15, "ERROR: Could not seek to the signature block.\n"},
        {24, "ERROR: Could not read signatures length.\n"},
        {300, "ERROR: Could not read extracted signature.\n"},
        {560, verifyFailed},
    };
    for (const auto& [size, expected] : truncations)
    {
        SCOPED_TRACE(size);
        EXPECT_EQ(Verify(Bytes(intact.begin(), intact.begin() + size)),
                  std::make_pair(-1, expected));
    }
    // Options that change what is signed need their own runs.
    EXPECT_EQ(Verify(Writer(base + " --algorithm 1")),
              std::make_pair(-1, std::string("ERROR: Unknown signature algorithm ID.\n")));
    // The second --key adds a second signature. The block parses, but the check has no key for the
    // second entry and stops there.
    EXPECT_EQ(Verify(Writer(base + " --key " + Key(0))),
              std::make_pair(-1, std::string("ERROR: Could not initialize signature handle.\n")));
}

TEST(Signature, HeaderFieldsOutOfRange)
{
    REQUIRE_TEST_KEYS();
    Bytes valid = Writer(SignedArgs());
    struct Case
    {
        size_t at;
        uint32_t value;
        const char* expected;
    };
    // Offset 16 is the signature count and 24 the first entry's length, after its algorithm at 20.
    // The values 9 and 2049 are one above the limits of 8 and 2048.
    const Case cases[] = {
        {16, 0, "ERROR: There must be at least one signature.\n"},
        {16, 9, "ERROR: At most 8 signatures can be specified.\n"},
        {24, 2049, "ERROR: Signature length is too large to verify.\n"},
    };
    for (const Case& c : cases)
    {
        // A fresh copy per case, so that one change is tested at a time.
        Bytes b = valid;
        PutBe32(b, c.at, c.value);
        auto [rv, err] = Verify(b);
        EXPECT_EQ(rv, -1);
        EXPECT_EQ(err, c.expected);
    }
}

TEST(Signature, EachCertificateVerifiesOnlyItsOwnKey)
{
    REQUIRE_TEST_KEYS();
    // Key 1 belongs to certificate 1, so the order of the test keys has to match that of
    // kSigningCertificates.
    Bytes second = Writer(SignedArgs(1));
    EXPECT_EQ(Verify(second, 0),
              std::make_pair(-1, std::string("ERROR: Error verifying signature.\n")));
    EXPECT_EQ(Verify(second, 1), std::make_pair(0, std::string()));
    Bytes first = Writer(SignedArgs(0));
    EXPECT_EQ(Verify(first, 1).first, -1);
}

// The signed bytes are hashed while the archive loads and the digest is kept
// for both certificates; the check hashes them itself when that did not
// happen. Either way gives the same results.
TEST(Signature, DigestFromTheLoadOrTheCheckAgree)
{
    REQUIRE_TEST_KEYS();
    const std::string written = TempDir() + "/written.upk";
    // Signed with the second key, so the first certificate refuses even the intact archive and the
    // second one's result is the telling one.
    Writer(SignedArgs(1) + " --corrupt all");
    for (const char* suffix : {"", ".field8", ".item", ".signature", ".index"})
    {
        SCOPED_TRACE(suffix);
        const Bytes data = ReadFile(written + suffix);
        // The empty suffix names the intact archive; the others are damaged copies that both
        // certificates must refuse.
        const int expected = *suffix ? -1 : 0;
        for (bool hashedOnLoad : {true, false})
        {
            ASSERT_EQ(Open(data), 0);
            UpkArchive* archive = upk_current();
            // Holds for the damaged copies too: their signature blocks can still be walked to the
            // end, so loading completes a digest, though it may not match the signature.
            EXPECT_TRUE(archive->signedDigestKnown);
            // Clearing the flag makes the first check below hash the bytes and store the digest
            // again, which the second check then reuses.
            if (!hashedOnLoad) archive->signedDigestKnown = false;
            testing::internal::CaptureStderr();
            // In the update thread's order: the first certificate, then the
            // second, on the one loaded archive.
            EXPECT_EQ(upk_verify_signatures(archive, kSigningCertificates[0].data,
                                            kSigningCertificates[0].length),
                      -1);
            EXPECT_EQ(upk_verify_signatures(archive, kSigningCertificates[1].data,
                                            kSigningCertificates[1].length),
                      expected);
            // Ends the capture so that the next round can start one; the text itself is not
            // examined.
            testing::internal::GetCapturedStderr();
        }
    }
}

TEST(Signature, BadParameters)
{
    REQUIRE_TEST_KEYS();
    testing::internal::CaptureStderr();
    // The archive is tested before the certificate, so a valid certificate does not change the
    // message.
    EXPECT_EQ(upk_verify_signatures(nullptr, kSigningCertificates[0].data,
                                    kSigningCertificates[0].length),
              -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Invalid parameter specified.\n");
    ASSERT_EQ(Open(Writer(SignedArgs())), 0);
    // Not a certificate, although not empty: it gets as far as NSS, while the null pointer below
    // is turned away before that. Both end in the same message, which is why it is expected twice.
    const unsigned char junk[] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    EXPECT_EQ(upk_verify_signatures(upk_current(), junk, sizeof(junk)), -1);
    EXPECT_EQ(upk_verify_signatures(upk_current(), nullptr, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Could not load public key.\nERROR: Could not load public key.\n");
}

TEST(Reader, OpenFailures)
{
    // Without this an archive left by an earlier test could still be in the slot when upk_current
    // is compared with null.
    upk_close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(upk_open((TempDir() + "/missing.upk").c_str()), READ_ERROR);
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 finds the text only at the very start, so this tests how the message
    // begins.
    EXPECT_EQ(err.rfind("ERROR: could not open file in upk_open()\n", 0), 0u);
    EXPECT_NE(err.find("missing.upk: No such file or directory"), std::string::npos);
    EXPECT_EQ(upk_current(), nullptr);
}

TEST(Reader, SizeLimitIsExactly500MiB)
{
    std::string path = TempDir() + "/big.upk";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the size without writing data, so the test need not write 500 MiB. The limit
    // is 500 * 1048576 = 524288000, and one more gives the number in the message.
    ASSERT_EQ(ftruncate(fd, off_t(kMaxUpkSize) + 1), 0);
    upk_close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(upk_open(path.c_str()), READ_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: UPK exceeds maximum size (524288001)\n");
    // The same file shortened by one byte lies exactly on the limit and has to load, although it
    // holds nothing but zeros: opening does not check the contents.
    ASSERT_EQ(ftruncate(fd, off_t(kMaxUpkSize)), 0);
    close(fd);
    EXPECT_EQ(upk_open(path.c_str()), 0);
    ASSERT_NE(upk_current(), nullptr);
    EXPECT_EQ(upk_current()->size, kMaxUpkSize);
    // Lets go of the large archive before later tests run, and the file is removed as well.
    upk_close();
    unlink(path.c_str());
}

TEST(Reader, ProductInformation)
{
    REQUIRE_TEST_KEYS();
    std::string channel, version;
    // The channel and version differ from those Handmade writes, so values left over from another
    // archive could not pass.
    ASSERT_EQ(Open(Writer(SignedArgs() + " --channel beta --version 160.0b1")), 0);
    ASSERT_TRUE(upk_read_product_info(upk_current(), channel, version));
    EXPECT_EQ(channel, "beta");
    EXPECT_EQ(version, "160.0b1");
    EXPECT_FALSE(upk_read_product_info(nullptr, channel, version));

    Bytes b = Handmade("x", {{"x", 0, 1, 0644}});
    // The product-information block starts after the header and the block
    // count: size at 24, identifier at 28.
    Bytes empty = b;
    // A size of 8 covers just the size and identifier words. The block counts as present but
    // without payload, so the call succeeds with empty strings.
    PutBe32(empty, 24, 8);
    ASSERT_EQ(Open(empty), 0);
    ASSERT_TRUE(upk_read_product_info(upk_current(), channel, version));
    EXPECT_EQ(channel, "");
    EXPECT_EQ(version, "");

    Bytes otherId = b;
    // A block with identifier 2 is not taken for product information, even though its payload is
    // unchanged.
    PutBe32(otherId, 28, 2);
    ASSERT_EQ(Open(otherId), 0);
    EXPECT_FALSE(upk_read_product_info(upk_current(), channel, version));
    Bytes tooBig = b;
    PutBe32(tooBig, 24, 8 + 97);
    ASSERT_EQ(Open(tooBig), 0);
    EXPECT_FALSE(upk_read_product_info(upk_current(), channel, version));
    Bytes noBlocks = b;
    // With a block count of 0 the bytes that follow are not read as a block.
    PutBe32(noBlocks, 20, 0);
    ASSERT_EQ(Open(noBlocks), 0);
    EXPECT_FALSE(upk_read_product_info(upk_current(), channel, version));
}

TEST(Reader, LookupsHandOutEachRangeOnce)
{
    Bytes b = Handmade("0123456789", {{"a", 0, 4, 0644},
                                      {"b", 3, 2, 0644}, // shares byte 3 with a
                                      {"c", 5, 5, 0644},
                                      {"dup", 5, 1, 0600},
                                      {"dup", 6, 1, 0700},
                                      {"empty", 0, 0, 0644}});
    ASSERT_EQ(Open(b), 0);
    UpkArchive* archive = upk_current();
    // Of two entries with the same name the first one is returned, as its flags 0600 show. This
    // lookup also claims byte 5, which matters for c below.
    const UpkItem* dup = upk_find_item(archive, "dup");
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->flags, 0600u);
    testing::internal::CaptureStderr();
    // Claims bytes 0 to 3. Then b fails on byte 3, a second lookup of a fails on its own range,
    // and c fails on byte 5; each refusal writes one collision line.
    EXPECT_NE(upk_find_item(archive, "a"), nullptr);
    EXPECT_EQ(upk_find_item(archive, "b"), nullptr);
    EXPECT_EQ(upk_find_item(archive, "a"), nullptr);
    EXPECT_EQ(upk_find_item(archive, "c"), nullptr); // overlaps dup
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: file content collision in upk_find_item()\n"
              "ERROR: file content collision in upk_find_item()\n"
              "ERROR: file content collision in upk_find_item()\n");
    // An item of length 0 covers no bytes, so it can be looked up repeatedly without a collision.
    EXPECT_NE(upk_find_item(archive, "empty"), nullptr);
    EXPECT_NE(upk_find_item(archive, "empty"), nullptr);
    EXPECT_EQ(upk_find_item(archive, "absent"), nullptr);
}

TEST(Reader, MalformedIndexYieldsNothing)
{
    // The tail is read as another entry: 13 bytes are three 4-byte fields and one more byte, 14
    // leave two. Either way even the intact entry a in front of it is no longer found.
    ASSERT_EQ(Open(Handmade("x", {{"a", 0, 1, 0644}}, std::string(13, 'z'))), 0);
    EXPECT_EQ(upk_find_item(upk_current(), "a"), nullptr);
    ASSERT_EQ(Open(Handmade("x", {{"a", 0, 1, 0644}}, std::string(14, 'z'))), 0);
    EXPECT_EQ(upk_find_item(upk_current(), "a"), nullptr); // name without NUL
    Bytes badMagic = Handmade("x", {{"a", 0, 1, 0644}});
    // Loading still succeeds with a wrong magic; it is the lookup that refuses the archive.
    badMagic[0] = 'X';
    ASSERT_EQ(Open(badMagic), 0);
    EXPECT_EQ(upk_find_item(upk_current(), "a"), nullptr);
    Bytes badOffset = Handmade("x", {{"a", 0, 1, 0644}});
    // Points the index at the very end of the archive, where its size word no longer fits.
    PutBe32(badOffset, 4, uint32_t(badOffset.size()));
    ASSERT_EQ(Open(badOffset), 0);
    EXPECT_EQ(upk_find_item(upk_current(), "a"), nullptr);
}

TEST(Reader, DecodesXzStreamsOfEveryAcceptedKind)
{
    // The fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string data(300 * 1024, '\0'); // more than one input buffer when stored
    // Two of three bytes are random and the third is a letter, so the stream stays large although
    // part of it compresses.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = i % 3 ? char(rng() & 0xFF) : char('a' + i % 26);
    struct Case
    {
        std::string options;
        int expected;
    };
    const Case cases[] = {
        {"--check=crc64", 0},
        {"--check=crc32 --x86 --lzma2", 0},
        {"--check=none --arm --lzma2", 0},
        {"--check=crc64 --armthumb --lzma2", 0},
        {"--check=sha256", DECODE_ERROR},
        {"--format=lzma", DECODE_ERROR},
        // The dictionary limit is 64 MiB: the largest allowed dictionary
        // decodes (with a filter before it too), the next larger one does not.
        {"--check=crc64 --lzma2=dict=64MiB", 0},
        {"--check=crc32 --x86 --lzma2=dict=64MiB", 0},
        {"--check=crc64 --lzma2=dict=96MiB", DECODE_ERROR},
        {"--check=crc64 --lzma2=dict=128MiB", DECODE_ERROR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.options);
        std::string stream = Xz(data, c.options);
        auto [rv, out] = Extract(Handmade(stream, {{"f", 0, uint32_t(stream.size()), 0644}}), "f");
        EXPECT_EQ(rv, c.expected);
        // After a refused stream the output is not compared, since decoding may have stopped at
        // any point.
        if (c.expected == 0)
        {
            // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing 300 KiB of binary
            // data.
            EXPECT_TRUE(out == data);
        }
    }
}

TEST(Reader, DecodingEdgeCases)
{
    std::string stream = Xz("hello world", "--check=crc64");
    // Bytes after the end of the stream are ignored.
    std::string trailed = stream + "trailing bytes";
    EXPECT_EQ(Extract(Handmade(trailed, {{"f", 0, uint32_t(trailed.size()), 0644}}), "f"),
              std::make_pair(0, std::string("hello world")));
    // A damaged stream, an empty item, an item beyond the archive.
    std::string damaged = stream;
    // Flips a single bit in the middle of the stream.
    damaged[damaged.size() / 2] ^= 0x40;
    EXPECT_EQ(Extract(Handmade(damaged, {{"f", 0, uint32_t(damaged.size()), 0644}}), "f").first,
              DECODE_ERROR);
    // An xz stream ends with a 12-byte footer, so the cut leaves the compressed data whole and
    // still has to be refused.
    std::string cut = stream.substr(0, stream.size() - 5);
    EXPECT_EQ(Extract(Handmade(cut, {{"f", 0, uint32_t(cut.size()), 0644}}), "f").first,
              DECODE_ERROR);
    ASSERT_EQ(Open(Handmade(stream, {{"e", 0, 0, 0644}})), 0);
    const UpkItem* empty = upk_find_item(upk_current(), "e");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(upk_extract_item(empty, stdout), EMPTY_ITEM_ERROR);
    // The lookup accepts an item beyond the end of the archive; its range is tested when it is
    // extracted.
    ASSERT_EQ(Open(Handmade(stream, {{"o", 100000, 10, 0644}})), 0);
    const UpkItem* outside = upk_find_item(upk_current(), "o");
    ASSERT_NE(outside, nullptr);
    FILE* sink = tmpfile();
    EXPECT_EQ(upk_extract_item(outside, sink), READ_ERROR);
    fclose(sink);

    // A write that cannot be done.
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Without a buffer the write to /dev/full fails during the extraction. With one, the error
    // could first appear at fclose, after the result was returned.
    setvbuf(full, nullptr, _IONBF, 0);
    ASSERT_EQ(Open(Handmade(stream, {{"f", 0, uint32_t(stream.size()), 0644}})), 0);
    EXPECT_EQ(upk_extract_item(upk_find_item(upk_current(), "f"), full), EXTRACT_WRITE_ERROR);
    fclose(full);
}

TEST(Reader, CityHashPicksStableBuckets)
{
    // Names of every length class map to buckets; equal names, equal hashes.
    for (size_t len : {0, 3, 8, 16, 17, 32, 33, 64, 65, 200})
    {
        // The lengths lie on both sides of 16, 32 and 64, where CityHash64 changes its method, and
        // include the empty name.
        std::string a(len, 'q');
        EXPECT_EQ(CityHash64(a.data(), a.size()), CityHash64(a.data(), a.size()));
    }
    EXPECT_NE(CityHash64("a", 1), CityHash64("b", 1));
}
