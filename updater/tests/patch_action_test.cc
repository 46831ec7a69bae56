// The patch actions without an archive: the patch stream is handed to the
// action as Prepare would leave it, then Draft, Execute and Finish run on real
// files in a scratch installation, with patches in both formats. Also the
// argument syntax of both actions.
#include "patch_action.hh"
#include "qzdiff_writer.hh"
#include "tools/trellis_writer.hh"
#include "trellis_patch_handler.hh"

#include "archive_reader.hh"
#include "error_numbers.hh"
#include "temp_directory.hh"
#include "update_log.hh"
#include "updater_state.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace qzdiff_test;

namespace
{

// A patch action whose patch stream is given instead of extracted.
class GivenPatch : public PatchFile
{
public:
    // Goes after Parse and in place of Prepare. Draft uses the stream up, so each action can be
    // drafted once per call.
    void give(const std::string& patch) { mPatchStream = stream_of(patch); }
    bool stream_open() const { return mPatchStream != nullptr; }
    const char* item() const { return mPatchItem; }
    const std::string& rel_path() const { return mRelPath; }
};

// Gives each test an installation and a separate working directory, so that direct updates, which
// change the first, and staged ones, which change the second, can be told apart.
class PatchActionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir(m_install.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_dir + "/work").c_str(), 0755), 0);
        snprintf(gInstallDirPath, sizeof gInstallDirPath, "%s", m_install.c_str());
        snprintf(gWorkingDirPath, sizeof gWorkingDirPath, "%s/work", m_dir.c_str());
        sStagedUpdate = false;
        UpdateLog::GetPrimaryLog().Open((m_dir + "/update.log").c_str());
    }

    void TearDown() override
    {
        UpdateLog::GetPrimaryLog().Finish();
        // The flag is global, and one test turns it on; resetting it keeps that from reaching
        // tests that run later in the same process.
        sStagedUpdate = false;
    }

    // Closes the log so that its lines are in the file, reads it, and opens it again so that
    // actions can go on logging afterwards.
    std::string log_text()
    {
        UpdateLog::GetPrimaryLog().Finish();
        std::string text = read_file(m_dir + "/update.log");
        UpdateLog::GetPrimaryLog().Open((m_dir + "/update.log").c_str());
        return text;
    }

    std::string path(const std::string& rel) { return m_install + "/" + rel; }
    bool exists(const std::string& rel) { return access(path(rel).c_str(), F_OK) == 0; }

    // Creates at most one missing directory level, enough for bin/prog; a deeper path would need
    // its upper directories first. An existing directory makes mkdir fail, which does no harm.
    void install(const std::string& rel, const std::string& data, mode_t mode = 0644)
    {
        const size_t slash = rel.rfind('/');
        if (slash != std::string::npos) mkdir(path(rel.substr(0, slash)).c_str(), 0755);
        write_file(path(rel), data);
        // Setting the mode after the write keeps the umask out of it.
        chmod(path(rel).c_str(), mode);
    }

    // A "patch" action on rel, parsed from a real manifest argument text.
    std::unique_ptr<GivenPatch> action_for(const std::string& rel, const std::string& patch)
    {
        // For bin/prog the text is "item" "bin/prog". The item name is arbitrary, since the patch
        // is given directly and no archive is searched for it.
        m_args.push_back("\"item\" \"" + rel + "\"");
        auto action = std::make_unique<GivenPatch>();
        EXPECT_EQ(action->Parse(m_args.back().data()), UPDATE_OK);
        action->give(patch);
        return action;
    }

    TempDirectory m_tmp{"patch-action"};
    // Each of these is built from the member above it, so their order must not change.
    const std::string m_dir = m_tmp.path;
    const std::string m_install = m_dir + "/install";
    std::vector<std::string> m_args{};
};

// A QZDIFF10 patch from old to new: copy the common prefix, insert the rest.
std::string simple_patch(const std::string& old_data, const std::string& new_data)
{
    // From kOld to kNew the first 24 bytes agree, up to the newline that meets a comma. The single
    // record is then 24 bytes taken over with zero differences and 27 bytes inserted, which gives
    // the 51 bytes of kNew.
    size_t common = 0;
    while (common < old_data.size() && common < new_data.size() &&
           old_data[common] == new_data[common])
        ++common;
    return write_patch({old_data,
                        {{uint32_t(common), uint32_t(new_data.size() - common), 0}},
                        std::string(common, '\0'),
                        new_data.substr(common)});
}

// This text is 25 bytes long, a number that the expected log line about the wrong size repeats.
// Changing it means changing that line as well.
const std::string kOld = "version 1 of the program\n";
const std::string kNew = "version 1 of the program, now patched to version 2\n";

TEST_F(PatchActionTest, PatchesThroughDraftBackupAndSwap)
{
    // An unusual mode shows that the new file takes over the old one's permissions rather than a
    // default.
    install("bin/prog", kOld, 0751);
    auto action = action_for("bin/prog", simple_patch(kOld, kNew));
    ASSERT_EQ(action->Draft(), UPDATE_OK);
    EXPECT_FALSE(action->stream_open()) << "the patch stream is consumed";
    // Draft writes the complete result beside the old file and leaves the old file alone; the swap
    // is left to Execute.
    EXPECT_EQ(read_file(path("bin/prog.vtl-draft")), kNew);
    EXPECT_EQ(read_file(path("bin/prog")), kOld);
    // Execute moves the old file to its backup name and puts the draft in its place. The backup
    // stays until Finish knows how the whole update ended.
    ASSERT_EQ(action->Execute(), UPDATE_OK);
    EXPECT_EQ(read_file(path("bin/prog.vtl-backup")), kOld);
    action->Finish(UPDATE_OK);

    EXPECT_EQ(read_file(path("bin/prog")), kNew);
    EXPECT_FALSE(exists("bin/prog.vtl-draft"));
    EXPECT_FALSE(exists("bin/prog.vtl-backup"));
    struct stat st;
    ASSERT_EQ(stat(path("bin/prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    const std::string log = log_text();
    for (const char* line :
         {"DRAFT PATCH bin/prog", "EXECUTE PATCH bin/prog", "FINISH PATCH bin/prog"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(PatchActionTest, ALaterFailureRestoresTheOldFile)
{
    install("lib.so", kOld);
    auto action = action_for("lib.so", simple_patch(kOld, kNew));
    ASSERT_EQ(action->Draft(), UPDATE_OK);
    ASSERT_EQ(action->Execute(), UPDATE_OK);
    EXPECT_EQ(read_file(path("lib.so")), kNew);
    // This action itself succeeded. The error stands for a failure elsewhere in the update, and on
    // any such status Finish has to bring the old file back.
    action->Finish(READ_ERROR);
    EXPECT_EQ(read_file(path("lib.so")), kOld);
    EXPECT_FALSE(exists("lib.so.vtl-backup"));
    EXPECT_FALSE(exists("lib.so.vtl-draft"));
}

TEST_F(PatchActionTest, ASourceThatDoesNotMatchFailsDraftAndChangesNothing)
{
    const std::string other = "version 0 of the program\n"; // same size, other bytes
    ASSERT_EQ(other.size(), kOld.size());
    // The size is checked as well as the checksum: one added byte makes 26 against the expected
    // 25. The last row has a matching source, but its patch announces 35 bytes and delivers only
    // 25, so the mistake shows only while the result is being made.
    struct Case
    {
        const char* what;
        std::string installed;
        std::string patch;
        int expected;
        const char* log_line;
    } cases[] = {
        {"wrong CRC", other, simple_patch(kOld, kNew), CRC_ERROR, "does not match expected crc"},
        {"wrong size", kOld + "x", simple_patch(kOld, kNew), PATCH_SOURCE_SIZE_ERROR,
         "LoadSourceFile: destination file size 26 does not match expected size 25"},
        {"result shorter than announced", kOld,
         write_patch({kOld,
                      {{uint32_t(kOld.size()), 0, 0}},
                      std::string(kOld.size(), '\0'),
                      "",
                      int64_t(kOld.size()) + 10}),
         UNUSABLE_PATCH_ERROR, "DRAFT PATCH"},
    };
    for (const Case& c : cases)
    {
        // Each round overwrites the same file, so a round starts from its own contents whatever
        // the one before did.
        install("file", c.installed);
        auto action = action_for("file", c.patch);
        EXPECT_EQ(action->Draft(), c.expected) << c.what;
        // Finish is called after a failed Draft too, and no draft or backup may be left after it.
        action->Finish(c.expected);
        EXPECT_EQ(read_file(path("file")), c.installed) << c.what;
        EXPECT_FALSE(exists("file.vtl-draft")) << c.what;
        EXPECT_FALSE(exists("file.vtl-backup")) << c.what;
        EXPECT_NE(log_text().find(c.log_line), std::string::npos) << c.what;
    }
}

TEST_F(PatchActionTest, AMissingFileToPatchFails)
{
    // Nothing is installed under this name, so Draft fails on opening the source before the patch
    // can matter.
    auto action = action_for("absent", simple_patch(kOld, kNew));
    EXPECT_EQ(action->Draft(), READ_ERROR);
    EXPECT_NE(log_text().find("unable to open destination file: absent"), std::string::npos);
}

TEST_F(PatchActionTest, AnEmptyFileCanBePatched)
{
    install("empty", "");
    // With an empty source there is no common prefix, and all 51 bytes are inserted.
    auto action = action_for("empty", simple_patch("", kNew));
    ASSERT_EQ(action->Draft(), UPDATE_OK);
    ASSERT_EQ(action->Execute(), UPDATE_OK);
    action->Finish(UPDATE_OK);
    EXPECT_EQ(read_file(path("empty")), kNew);

    // The way back starts from the file the first action left. Nothing is copied or inserted, so
    // the result has zero bytes and must still be accepted as a valid file.
    auto back = action_for("empty", simple_patch(kNew, ""));
    ASSERT_EQ(back->Draft(), UPDATE_OK);
    ASSERT_EQ(back->Execute(), UPDATE_OK);
    back->Finish(UPDATE_OK);
    EXPECT_EQ(read_file(path("empty")), "");
}

TEST_F(PatchActionTest, AStagedUpdatePatchesInPlace)
{
    // Set before the action runs, since the flag decides which directory its path belongs to and
    // which step does the patching.
    sStagedUpdate = true;
    // A staged update works on the copy in the working directory; the installation is not touched.
    const std::string work = std::string(gWorkingDirPath);
    write_file(work + "/prog", kOld);
    chmod((work + "/prog").c_str(), 0700);
    auto action = action_for("prog", simple_patch(kOld, kNew));
    EXPECT_EQ(action->Draft(), UPDATE_OK);
    EXPECT_EQ(read_file(work + "/prog"), kOld) << "Draft does nothing when staged";
    // With no draft from the step before, Execute itself applies the patch, keeps the mode and
    // leaves a backup for Finish to remove.
    ASSERT_EQ(action->Execute(), UPDATE_OK);
    action->Finish(UPDATE_OK);
    EXPECT_EQ(read_file(work + "/prog"), kNew);
    EXPECT_NE(access((work + "/prog.vtl-backup").c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(stat((work + "/prog").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Only converts between the string type of these tests and the writer's byte container. Both
// directions copy by range, so zero bytes in a patch survive.
std::string trellis_patch(const std::string& old_data, const std::string& new_data)
{
    const trellis_writer::Bytes patch =
        trellis_writer::MakePatch(trellis_writer::Bytes(old_data.begin(), old_data.end()),
                                  trellis_writer::Bytes(new_data.begin(), new_data.end()));
    return std::string(patch.begin(), patch.end());
}

TEST_F(PatchActionTest, TrellisPatchesAreTheSecondChoice)
{
    std::string old_data, new_data;
    // Each entry whose number divides by 7 is tripled. Entry 7 becomes 21 and so one byte longer,
    // which shifts all that follows; the patch has to cope with moved text as well as changed
    // digits.
    for (int i = 0; i < 400; ++i)
    {
        old_data += "entry " + std::to_string(i) + " of the old table\n";
        new_data += "entry " + std::to_string(i % 7 ? i : i * 3) + " of the old table\n";
    }
    install("table", old_data);
    auto action = action_for("table", trellis_patch(old_data, new_data));
    ASSERT_EQ(action->Draft(), UPDATE_OK);
    ASSERT_EQ(action->Execute(), UPDATE_OK);
    action->Finish(UPDATE_OK);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both tables in full.
    EXPECT_TRUE(read_file(path("table")) == new_data);

    // The same kind of patch made for other contents of the same size.
    std::string other = old_data;
    // Flipping one bit turns the space at offset 10 into an exclamation mark. The size stays the
    // same, so only the checksum can notice.
    other[10] ^= 1;
    install("other", other);
    auto mismatch = action_for("other", trellis_patch(old_data, new_data));
    EXPECT_EQ(mismatch->Draft(), CRC_ERROR);
    mismatch->Finish(CRC_ERROR);
    EXPECT_TRUE(read_file(path("other")) == other);
    EXPECT_FALSE(exists("other.vtl-draft"));
}

TEST_F(PatchActionTest, APatchOfNeitherFormatFailsWithTheEngineMessages)
{
    // Has to come before Draft, because it is what brings the engine's own messages into the
    // update log that is searched below.
    InstallTrellisLogHooks();
    // One extra byte is enough for the first format to turn the patch down despite its tag. It
    // then goes to the second format, whose complaint about the magic is what ends up in the log.
    std::string not_quite = simple_patch(kOld, kNew) + "x"; // QZDIFF10 tag, size off by one
    for (const std::string& patch : {std::string("neither format, just text\n"), not_quite})
    {
        install("file", kOld);
        auto action = action_for("file", patch);
        EXPECT_EQ(action->Draft(), READ_ERROR);
        action->Finish(READ_ERROR);
        EXPECT_EQ(read_file(path("file")), kOld);
        EXPECT_FALSE(exists("file.vtl-draft"));
        const std::string log = log_text();
        for (const char* line : {"Patch contains invalid magic.", "Error reading patch header.",
                                 "converting to updater error 6"})
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(PatchActionTest, PrepareExtractsEachPatchIntoItsNumberedFile)
{
    // An archive with two patch items (signatures are not needed to read it).
    const std::string patch_a = simple_patch(kOld, kNew), patch_b = simple_patch(kNew, kOld);
    // The two patches differ, so the comparison at the end also shows that neither went into the
    // other's file.
    write_file(m_dir + "/a", patch_a);
    write_file(m_dir + "/b", patch_b);
    const std::string archive = m_dir + "/update.upk";
    // The archive is made by the Python tool from the source tree, so this test needs python3. The
    // single quotes keep paths with spaces together.
    const std::string command = std::string("python3 '") + UPDATER_SOURCE_DIR +
                                "/updater/tools/upk_writer.py' '" + archive +
                                "' --item 'p/a=" + m_dir + "/a' --item 'p/b=" + m_dir + "/b'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Prepare reads its items from the archive opened here, so it stays open until all the actions
    // are done.
    ASSERT_EQ(upk_open(archive.c_str()), UPDATE_OK);
    const std::string updating = std::string(gWorkingDirPath) + "/updating";
    // The numbered patch files go into this directory, which must exist before the first Prepare.
    ASSERT_EQ(mkdir(updating.c_str(), 0755), 0);

    install("file", kOld);
    // The conditional action only asks whether its test file exists; an empty one is enough.
    install("test", "");
    std::string args[] = {"\"p/a\" \"file\"", "\"test\" \"p/b\" \"file\"",
                          "\"p/missing\" \"file\""};
    auto first = std::make_unique<PatchFile>();
    auto second = std::make_unique<PatchIfFile>();
    auto third = std::make_unique<PatchFile>();
    ASSERT_EQ(first->Parse(args[0].data()), UPDATE_OK);
    ASSERT_EQ(second->Parse(args[1].data()), UPDATE_OK);
    ASSERT_EQ(third->Parse(args[2].data()), UPDATE_OK);

    // The counter is shared by all patch actions in the process, so its value depends on the tests
    // run before. The expected names are counted from here instead of from 0.
    const int index = PatchFile::NextPatchIndex();
    const auto patch_file = [&](int n) { return updating + "/" + std::to_string(n) + ".patch"; };
    // A file already there under the first number has to be replaced, not appended to or kept.
    write_file(patch_file(index), "left over from an earlier run");
    EXPECT_EQ(first->Prepare(), UPDATE_OK);
    EXPECT_EQ(second->Prepare(), UPDATE_OK);
    EXPECT_EQ(third->Prepare(), READ_ERROR) << "an item missing from the archive";
    // The failed action has used up a number too, hence three and not two.
    EXPECT_EQ(PatchFile::NextPatchIndex(), index + 3);

    // The extracted patch drives Draft.
    ASSERT_EQ(first->Draft(), UPDATE_OK);
    EXPECT_EQ(read_file(path("file.vtl-draft")), kNew);
    // Execute never ran, so there is no swap to undo; the error status ends the action without
    // installing its draft.
    first->Finish(READ_ERROR);
    // Each action closes its stream at the latest when it goes.
    first.reset();
    second.reset();
    third.reset();
    // The files are compared only after the actions are gone and their streams closed. They stay
    // on disk after that.
    EXPECT_TRUE(read_file(patch_file(index)) == patch_a);
    EXPECT_TRUE(read_file(patch_file(index + 1)) == patch_b);
    upk_close();
}

TEST_F(PatchActionTest, ParsesItsArguments)
{
    // The item name and the path are read by different rules. Extra opening quotes before the item
    // are skipped, and so is stray text such as the x before the next quote, while a path that is
    // absolute or holds two dots is refused.
    struct Case
    {
        const char* args; // null: no argument text
        int expected;
        const char* item;
        const char* rel;
    } cases[] = {
        {"\"p/0.patch\" \"bin/prog\"", UPDATE_OK, "p/0.patch", "bin/prog"},
        {"\"\"item\" x\"bin/prog\"", UPDATE_OK, "item", "bin/prog"},
        {"\"item\"\"\"bin/prog\"", PARSE_ERROR, nullptr, nullptr},
        {nullptr, PARSE_ERROR, nullptr, nullptr},
        {"\"item", PARSE_ERROR, nullptr, nullptr},
        {"\"item\"", PARSE_ERROR, nullptr, nullptr},
        {"\"item\" ", PARSE_ERROR, nullptr, nullptr},
        {"\"item\" \"/etc/passwd\"", PARSE_ERROR, nullptr, nullptr},
        {"\"item\" \"a/../b\"", PARSE_ERROR, nullptr, nullptr},
        {"\"../item\" \"b\"", UPDATE_OK, "../item", "b"}, // item names are not paths
    };
    for (const Case& c : cases)
    {
        // A std::string must not be built from a null pointer, so a null row uses an empty text
        // here and passes the null on separately.
        std::string text = c.args ? c.args : "";
        GivenPatch action;
        EXPECT_EQ(action.Parse(c.args ? text.data() : nullptr), c.expected) << text;
        // After a refusal the item and the path are not looked at; only the error code counts.
        if (c.expected == UPDATE_OK)
        {
            EXPECT_STREQ(action.item(), c.item) << text;
            EXPECT_EQ(action.rel_path(), c.rel) << text;
        }
    }
}

TEST_F(PatchActionTest, PatchIfParsesItsTestFile)
{
    struct Case
    {
        const char* args;
        int expected;
    } cases[] = {
        {"\"test\" \"item\" \"file\"", UPDATE_OK},
        {"\"test\"", PARSE_ERROR},
        {"\"test\" \"", PARSE_ERROR},
        {"\"test\" \"item\"", PARSE_ERROR},
        {"\"/test\" \"item\" \"file\"", PARSE_ERROR},
        {"\"test\" \"item\" \"../file\"", PARSE_ERROR},
    };
    // The order is test file, item, file to patch. The first and the last are paths and must be
    // relative, and leaving out any of the three is an error.
    for (const Case& c : cases)
    {
        std::string text = c.args;
        PatchIfFile action;
        EXPECT_EQ(action.Parse(text.data()), c.expected) << text;
    }
}

TEST_F(PatchActionTest, PatchIfWithoutItsTestFileDoesNothing)
{
    install("file", kOld);
    // No archive is open here, so an attempt to extract the item could not succeed; the UPDATE_OK
    // from Prepare shows that it is not tried.
    std::string text = "\"missing-test\" \"item\" \"file\"";
    PatchIfFile action;
    ASSERT_EQ(action.Parse(text.data()), UPDATE_OK);
    const int index = PatchFile::NextPatchIndex();
    EXPECT_EQ(action.Prepare(), UPDATE_OK);
    EXPECT_EQ(PatchFile::NextPatchIndex(), index) << "no patch file is made";
    // A skipped action still counts for one unit of progress.
    EXPECT_EQ(action.mProgressCost, 1);
    EXPECT_EQ(action.Draft(), UPDATE_OK);
    EXPECT_EQ(action.Execute(), UPDATE_OK);
    action.Finish(UPDATE_OK);
    EXPECT_EQ(read_file(path("file")), kOld);
    // None of the steps may log a patch line, since nothing was patched.
    EXPECT_EQ(log_text().find("PATCH"), std::string::npos);
}

} // namespace
