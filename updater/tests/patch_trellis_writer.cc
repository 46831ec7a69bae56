// Command-line front of the test Trellis writer, for the end-to-end patch
// tests and benchmarks: writes a Trellis patch from OLD to NEW. Executables of
// one type get an executable element; --raw (and any other file) gets raw
// elements only. Depends only on the header-only writer.
#include "tools/trellis_writer.hh"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace
{

bool read_file(const char* path, trellis_writer::Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    bool raw = false;
    if (argc > 1 && strcmp(argv[1], "--raw") == 0)
    {
        raw = true;
        --argc;
        ++argv;
    }
    if (argc != 4 && argc != 5)
    {
        fprintf(stderr, "usage: patch_trellis_writer [--raw] OLD NEW OUT [ELEMENTS]\n");
        return 2;
    }
    trellis_writer::Bytes old_file, new_file;
    if (!read_file(argv[1], old_file) || !read_file(argv[2], new_file))
    {
        fprintf(stderr, "cannot read the input files\n");
        return 1;
    }
    const uint32_t elements = argc == 5 ? uint32_t(strtoul(argv[4], nullptr, 10)) : 1;
    const trellis_writer::Bytes patch =
        raw ? trellis_writer::MakePatch(old_file, new_file, elements)
            : trellis_writer::MakeExecutablePatch(old_file, new_file, elements);
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(patch.data()), std::streamsize(patch.size()));
    return out ? 0 : 1;
}
