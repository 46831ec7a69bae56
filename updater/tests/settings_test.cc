// The INI reader, the update log's line format and the status file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "error_numbers.hh"
#include "settings.hh"
#include "status_file.hh"
#include "temp_directory.hh"
#include "update_log.hh"
#include "updater_state.hh"

namespace
{

// Shared by every test of the program; removed when the program ends.
std::string TempDir()
{
    static TempDirectory dir{"updater-settings-test"};
    return dir.path;
}

std::string WriteIni(const std::string& text)
{
    std::string path = TempDir() + "/test.ini";
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // path is returned. Each call overwrites the same test.ini.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// Blanks before a key or a section header are skipped, but a blank before the equals sign belongs
// to the key, so "Title =x" sets no Title. Blanks in a value are kept, a carriage return at its
// end is not, and the later of two equal keys wins. Keys in other sections do not count.
TEST(ReadStrings, Table)
{
    struct Case
    {
        const char* text;
        int result;
        const char* title; // null: no value
        const char* info;
    };
    const Case cases[] = {
        {"[Strings]\nTitle=Hello\nInfo=World\n", 0, "Hello", "World"},
        {"[Strings]\r\nTitle=Hello\r\nInfo= spaced value \r\n", 0, "Hello", " spaced value "},
        {"[Strings]\nTitle=Hello\n", PARSE_ERROR, "Hello", nullptr},
        {"[Strings]\nTitle=One\nTitle=Two\n", 0, "Two", nullptr},
        {"[Strings]\n  Title =x\nInfo=i\n", PARSE_ERROR, nullptr, "i"},
        {"  [Strings]\n\tTitle=t\nInfo=i\n", 0, "t", "i"},
        {"[Strings] junk\nTitle=t\nInfo=i\n", PARSE_ERROR, nullptr, nullptr},
        {"[Strings]  \nTitle=t\n# Info=no\n;Info=no\nInfo=i\n", 0, "t", "i"},
        {"[Other]\nTitle=no\n[Strings]\nTitle=t\nInfo\nInfo=i\n[Other]\nInfo=late\n", 0, "t", "i"},
        {"[]Strings]\nTitle=t\nInfo=i\n", 0, "t", "i"},
        {"[Strings\nTitle=t\nInfo=i\n", 0, "t", "i"},
        {"Title=outside\n", PARSE_ERROR, nullptr, nullptr},
        {"", READ_ERROR, nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        // New for each case, so a null really means that this text gave no value. Values that were
        // found are expected even beside a PARSE_ERROR.
        std::unique_ptr<char[]> values[2];
        // The keys are one string with a zero byte after each, and 2 is both their number and the
        // size of values.
        EXPECT_EQ(ReadStrings(WriteIni(c.text).c_str(), "Title\0Info\0", 2, values), c.result);
        for (int j = 0; j < 2; ++j)
        {
            const char* expected = j == 0 ? c.title : c.info;
            if (expected)
            {
                ASSERT_NE(values[j], nullptr);
                EXPECT_STREQ(values[j].get(), expected);
            }
            else
            {
                EXPECT_EQ(values[j], nullptr);
            }
        }
    }
    std::unique_ptr<char[]> value[1];
    EXPECT_EQ(ReadStrings((TempDir() + "/missing.ini").c_str(), "A\0", 1, value), READ_ERROR);
    // Names its section; the calls without that argument read from [Strings]. The comma and the
    // blank stay in the value, since splitting the list is not the reader's work.
    EXPECT_EQ(ReadStrings(WriteIni("[Settings]\nACCEPTED_UPK_CHANNEL_IDS=beta, release\n").c_str(),
                          "ACCEPTED_UPK_CHANNEL_IDS\0", 1, value, "Settings"),
              0);
    EXPECT_STREQ(value[0].get(), "beta, release");
    // A pipe in the settings file's place is refused at once, not waited on.
    std::string pipe = TempDir() + "/pipe.ini";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    EXPECT_EQ(ReadStrings(pipe.c_str(), "A\0", 1, value), READ_ERROR);
}

TEST(UpdateLog, LinesAreTimeStampedAndSavedOnFinish)
{
    std::string path = TempDir() + "/update.log";
    // One log for the whole process: Open sets the path, LOG collects lines, and Finish writes
    // them out.
    UpdateLog& log = UpdateLog::GetPrimaryLog();
    log.Open(path.c_str());
    LOG("first %d", 1);
    // A name from outside is an argument, never the format.
    const char* name = "%s%n";
    LOG("name: %s", name);
    EXPECT_NE(access(path.c_str(), F_OK), 0); // nothing written before Finish
    log.Finish();
    std::string text = ReadAll(path);
    // The line breaks inside the raw string are part of the pattern, and regex_match has to cover
    // the whole text, so an extra line or a missing final newline fails.
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}: first 1
\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}: name: %s%n
)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    LOG("dropped after finish");
    log.Finish();
    EXPECT_EQ(ReadAll(path), text);
}

TEST(StatusFile, ReplacedWholeEvenWhenReadOnly)
{
    // WriteToFile takes its directory from this global, so it must be set first. Nothing in this
    // test creates the directory, yet the first write is expected to succeed.
    strcpy(gPatchDirPath, (TempDir() + "/patch").c_str());
    std::string status = TempDir() + "/patch/update.status";
    EXPECT_TRUE(WriteToFile("applying"));
    EXPECT_EQ(ReadAll(status), "applying");
    // An ordinary user cannot open a 0444 file for writing, but can replace it, which needs write
    // permission on the directory only. Root is not held back by the mode, so the check proves
    // less there.
    chmod(status.c_str(), 0444);
    EXPECT_TRUE(WriteToFile("failed: 6\n"));
    EXPECT_EQ(ReadAll(status), "failed: 6\n");
    // The telemetry file is looked for in the install directory's path, here set to the same
    // directory as the patch files. The time stamp is expected as a quoted string of digits, not
    // as a JSON number.
    strcpy(gInstallDirPath, (TempDir() + "/patch").c_str());
    WriteTelemetry();
    std::regex json(R"(\{"install_timestamp":"\d+"\})");
    EXPECT_TRUE(std::regex_match(ReadAll(TempDir() + "/patch/update_telemetry.json"), json));
}
