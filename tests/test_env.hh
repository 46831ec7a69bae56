// What tests that run real processes or touch the process's environment
// share: start-up's empty signal handlers, a temporary directory, an
// environment variable or working directory changed for one test, and
// std::string copies of views for comparisons. Depends on the string types.
#pragma once

#include "file_environment.hh"
#include "string.hh"
#include "thread_cpu_time.hh"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

inline std::string str(Jexmire::StringView s)
{
    return {s.data(), (size_t)(int)s.length()};
}

// The editor's start-up installs empty handlers for these, so that waits
// wake up on SIGCHLD and SIGPIPE and SIGINT does not end it. Other tests keep
// the default dispositions: with the handlers, a blocking call of theirs could
// end early with EINTR.
struct StartUpSignalHandlers : FileEnvironment
{
    static constexpr int signals[] = {SIGCHLD, SIGPIPE, SIGINT};

    static void install()
    {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        for (int signal : signals) sigaction(signal, &action, nullptr);
    }
    void set_up() override
    {
        for (size_t i = 0; i < std::size(signals); ++i) sigaction(signals[i], nullptr, &saved[i]);
        install();
    }
    void tear_down() override
    {
        for (size_t i = 0; i < std::size(signals); ++i) sigaction(signals[i], &saved[i], nullptr);
    }

    struct sigaction saved[std::size(signals)] = {};
};

inline StartUpSignalHandlers& start_up_signal_handlers = *new StartUpSignalHandlers;

// Tests that run shells call this once. From a namespace-scope initializer it
// gives the handlers to the tests of the calling file; during a test it
// installs them at once.
inline bool install_start_up_signal_handlers(const char* file = __builtin_FILE())
{
    if (testing::UnitTest::GetInstance()->current_test_info())
    {
        StartUpSignalHandlers::install();
        return true;
    }
    return start_up_signal_handlers.claim(file);
}

// A temporary directory, given by its real path, removed with the test.
struct TempDir
{
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/jex-test-XXXXXX";
        if (not mkdtemp(tmpl)) abort();
        path = std::filesystem::canonical(tmpl).string();
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Sets (or, given null, unsets) an environment variable for the duration of
// a test.
struct ScopedEnv
{
    std::string name;
    std::optional<std::string> previous;
    ScopedEnv(const char* name, const char* value) : name{name}
    {
        if (const char* old = getenv(name)) previous = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (previous)
            setenv(name.c_str(), previous->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// Changes the working directory for the duration of a test.
struct ScopedCwd
{
    std::string previous = std::filesystem::current_path().string();
    explicit ScopedCwd(const std::string& dir)
    {
        if (chdir(dir.c_str()) != 0) abort();
    }
    ~ScopedCwd()
    {
        if (chdir(previous.c_str()) != 0) abort();
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;
};
