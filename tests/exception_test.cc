// The error hierarchy: messages, type names of message-less errors, and
// replacing a caught error's message.
#include "exception.hh"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace Jexmire;

TEST(Exception, Messages)
{
    EXPECT_EQ(runtime_error("bad thing").what(), "bad thing");
    EXPECT_EQ(failure("raised by a script").what(), "raised by a script");
    EXPECT_EQ(cancel().what(), "cancellation requested");
    EXPECT_EQ(assert_failed("cond\n[Debug Infos]\n").what(), "cond\n[Debug Infos]\n");
    // Without a message of its own, an error reports its run-time type name.
    EXPECT_EQ(logic_error().what(), typeid(logic_error).name());
    // The const reference keeps the temporary alive to the end of the test, so what() can be
    // called on it in the next statement. The name must be that of logic_error, not of the static
    // type exception.
    const exception& root = logic_error();
    EXPECT_EQ(root.what(), typeid(logic_error).name());
}

TEST(Exception, CaughtByBaseKeepsItsType)
{
    try
    {
        throw failure("from a script");
    }
    catch (runtime_error& error)
    {
        // Catching by reference keeps the thrown object whole, so the cast finds failure; a catch
        // by value would slice it to runtime_error.
        EXPECT_NE(dynamic_cast<failure*>(&error), nullptr);
        EXPECT_EQ(error.what(), "from a script");
    }

    try
    {
        throw cancel();
    }
    catch (exception& error)
    {
        EXPECT_NE(dynamic_cast<cancel*>(&error), nullptr);
        EXPECT_EQ(error.what(), "cancellation requested");
    }

    // A handler for std::exception therefore does not receive these errors; code that must stop
    // them has to name Jexmire's exception.
    static_assert(not std::is_base_of_v<std::exception, exception>);
    static_assert(std::is_base_of_v<logic_error, assert_failed>);
}

TEST(Exception, SetWhatReplacesTheMessage)
{
    try
    {
        try
        {
            throw runtime_error("no such buffer 'x'");
        }
        catch (runtime_error& error)
        {
            error.set_what("1:1: 'edit': " + error.what());
            // The bare throw passes on the same object, so the outer handler reads the text set
            // just above.
            throw;
        }
    }
    catch (runtime_error& error)
    {
        EXPECT_EQ(error.what(), "1:1: 'edit': no such buffer 'x'");
    }
}
