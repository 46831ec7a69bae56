// The root error's default message: the name of the object's dynamic type.
// Depends on the error header and the run-time type information.
#include "exception.hh"

#include <typeinfo>

namespace Jexmire
{

StringView exception::what() const
{
    const char* name = typeid(*this).name();
    // Some run times mark local types with a leading '*'.
    if (*name == '*') ++name;
    return name;
}

} // namespace Jexmire
