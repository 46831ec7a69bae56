// Process-wide set-up for the tests of the files that ask for it. All test
// files of a tree link into one program, so a set-up that one file's tests
// rely on (a global scope, signal handlers, a library's initialization) must
// neither reach the tests of other files nor be missing from its own. Depends
// on GoogleTest only (the editor's and the updater's tests both use it).
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

// A file claims an environment from namespace scope:
//
//   [[maybe_unused]] const bool claimed = some_environment.claim(__BASE_FILE__);
//
// (__BASE_FILE__ names the test file even from inside a header.) The
// environment is set up before each test suite holding a selected test of a
// claiming file and torn down after it: under ctest, which runs one test per
// process, that is once for the process, as when each file was a program.
class FileEnvironment
{
public:
    FileEnvironment() = default;
    FileEnvironment(const FileEnvironment&) = delete;
    FileEnvironment& operator=(const FileEnvironment&) = delete;
    virtual ~FileEnvironment() = default;

    // Adds file (a test file's name as the compiler saw it) to the claiming
    // files; returns true. Call before the tests start.
    bool claim(const char* file)
    {
        if (m_files.empty()) testing::UnitTest::GetInstance()->listeners().Append(new Listener{*this});
        m_files.insert(file);
        return true;
    }

protected:
    virtual void set_up() = 0;
    virtual void tear_down() {}

private:
    bool claims(const testing::TestSuite& suite) const
    {
        for (int i = 0; i < suite.total_test_count(); ++i)
        {
            const testing::TestInfo& test = *suite.GetTestInfo(i);
            if (test.should_run() and m_files.contains(test.file())) return true;
        }
        return false;
    }

    struct Listener : testing::EmptyTestEventListener
    {
        explicit Listener(FileEnvironment& environment) : environment{environment} {}
        void OnTestSuiteStart(const testing::TestSuite& suite) override
        {
            active = environment.claims(suite);
            if (active) environment.set_up();
        }
        void OnTestSuiteEnd(const testing::TestSuite&) override
        {
            if (active) environment.tear_down();
            active = false;
        }
        FileEnvironment& environment;
        bool active = false;
    };

    std::set<std::string> m_files;
};
