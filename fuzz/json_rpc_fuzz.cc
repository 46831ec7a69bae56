// Fuzz entry for the JSON-RPC request reader: any bytes, fed in two parts at a
// point the input chooses, become keys and pastes or reported errors, the same
// as when fed whole; nothing escapes. Reports of bad requests go to standard
// error.
#include "event_manager.hh"
#include "json_ui.hh"
#include "keys.hh"

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

using namespace Jexmire;

namespace
{

// The keys and pastes that the requests give, fed in the given pieces.
String events_of(const char* begin, const char* end, const char* split)
{
    JsonUI ui;
    String events;
    ui.set_on_key([&](Key key) { events += to_string(key) + "\n"; });
    ui.set_on_paste([&](StringView text) { events += "paste " + text + "\n"; });
    ui.feed({begin, split});
    ui.feed({split, end});
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t split = 1 + data[0] % size;
    const char* bytes = reinterpret_cast<const char*>(data);

    // Where a read ends changes nothing that the requests do.
    EventManager event_manager;
    if (events_of(bytes + 1, bytes + size, bytes + split) !=
        events_of(bytes + 1, bytes + size, bytes + size))
        abort();
    return 0;
}
