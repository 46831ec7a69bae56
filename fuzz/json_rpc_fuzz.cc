// Fuzz entry for the JSON-RPC request reader: any bytes, fed in two parts at a
// point the input chooses, become keys and pastes or reported errors; nothing
// escapes. Reports of bad requests go to standard error.
#include "event_manager.hh"
#include "json_ui.hh"

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

using namespace Jexmire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const size_t split = 1 + data[0] % size;
    const char* bytes = reinterpret_cast<const char*>(data);

    EventManager event_manager;
    JsonUI ui;
    size_t keys = 0;
    ui.set_on_key([&](Key) { ++keys; });
    ui.set_on_paste([](StringView) {});
    ui.feed({bytes + 1, bytes + split});
    ui.feed({bytes + split, bytes + size});
    return 0;
}
