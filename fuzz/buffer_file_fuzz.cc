// Any bytes read as a file and written back give the same bytes: the
// byte-order mark, line ends and final line end are detected on reading and
// reproduced on writing. The file lives in a private temporary directory,
// removed when the run ends (the next run removes what a crash left).
#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "builtin_options.hh"
#include "scope.hh"
#include "fuzz_setup.hh"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

using namespace Jexmire;

namespace
{

struct Session
{
    Session()
    {
        register_options();
        dir = fuzz_setup::make_scratch_directory("jex-buffer-file-fuzz");
    }

    StringData::Registry strings;
    GlobalScope global;
    std::string dir;
};

std::string read_all(const std::string& path)
{
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (not file) abort();
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof chunk, file)) bytes.append(chunk, n);
    fclose(file);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Session session;
    const std::string in = session.dir + "/in", out = session.dir + "/out";
    {
        FILE* file = fopen(in.c_str(), "wb");
        if (not file or fwrite(data, 1, size, file) != size) abort();
        fclose(file);
    }

    BufferManager manager;
    Buffer* buffer = open_file_buffer(in.c_str(), Buffer::Flags::None);
    write_buffer_to_file(*buffer, out.c_str(), WriteMethod::Overwrite, WriteFlags::None);
    const std::string written = read_all(out);
    if (written.size() != size or (size and memcmp(written.data(), data, size) != 0)) abort();
    return 0;
}
