// The one out-of-line piece of the callables: the error of calling an empty one.
#include "function.hh"

namespace Jexmire
{

void throw_empty_function_call()
{
    throw runtime_error("called an empty function");
}

} // namespace Jexmire
