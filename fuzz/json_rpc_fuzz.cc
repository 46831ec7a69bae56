// Fuzz entry for the JSON-RPC request reader: any bytes, fed in two parts at a
// point the input chooses, become keys and pastes or reported errors, the same
// as when fed whole; nothing escapes.
#include "event_manager.hh"
#include "json_ui.hh"
#include "keys.hh"
#include "fuzz_setup.hh"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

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

// Every bad request is reported on standard error with its text in full, and
// bad requests are most of what the fuzzer makes: hundreds of megabytes of
// lines in a long run, which only slow it. Unless the command line says
// otherwise, libFuzzer is asked to close the target's standard error; its own
// output and the sanitizers' reports go to a copy it keeps.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_setup::close_standard_error_unless_asked(argc, argv);
    return 0;
}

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
