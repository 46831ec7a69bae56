// Test helper: the message of the runtime_error a call throws, so tests can
// compare messages in one expression. Depends on exception and string.
#pragma once

#include "exception.hh"
#include "string.hh"

namespace Jexmire
{

// The message of the runtime_error `func` throws, or "no error" when it
// returns. Other exceptions pass through.
String error_of(auto&& func)
{
    try
    {
        func();
    }
    catch (runtime_error& error)
    {
        return String{error.what()};
    }
    return "no error";
}

} // namespace Jexmire
