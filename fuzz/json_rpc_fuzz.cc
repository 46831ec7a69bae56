// Fuzz entry for the JSON-RPC request reader: any bytes, fed in two parts at a
// point the input chooses, become keys and pastes or reported errors; nothing
// escapes.
#include "event_manager.hh"
#include "json_ui.hh"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace Jexmire;

// Every bad request is reported on standard error with its text in full, and
// bad requests are most of what the fuzzer makes: hundreds of megabytes of
// lines in a long run, which only slow it. Unless the command line says
// otherwise, libFuzzer is asked to close the target's standard error; its own
// output and the sanitizers' reports go to a copy it keeps.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::vector<char*> args(*argv, *argv + *argc);
    static char quiet[] = "-close_fd_mask=2";
    bool given = false;
    for (char* arg : args) given = given or std::strncmp(arg, "-close_fd_mask=", 15) == 0;
    if (not given)
    {
        args.push_back(quiet);
        args.push_back(nullptr);
        *argc = int(args.size()) - 1;
        *argv = args.data();
    }
    return 0;
}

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
