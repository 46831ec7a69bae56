// The process-wide counter behind ValueId allocation.
#include "value.hh"

namespace Jexmire
{

ValueId get_free_value_id()
{
    static int next = 0;
    return (ValueId)(next++);
}

} // namespace Jexmire
