// libFuzzer entry for the update archive reader: open, product information,
// signature block parsing, index lookups and item decoding over arbitrary
// bytes. Seeds: corpus/archive_fuzz, written by make_seeds.py.
#include <nss.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive_reader.hh"
#include "signature.hh"
#include "../../fuzz/fuzz_setup.hh"

namespace
{
std::string gPath;
}

// The reader reports every archive it refuses on standard error, and refusing
// is most of what it does here: hundreds of thousands of lines that only slow
// the run. Unless the command line says otherwise, libFuzzer is asked to close
// the target's standard error; its own output and the sanitizers' reports go
// to a copy it keeps.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    fuzz_setup::close_standard_error_unless_asked(argc, argv);
    NSS_NoDB_Init(nullptr);
    // A file in a directory of our own; the next run removes what a crash left.
    gPath = fuzz_setup::make_scratch_directory("archive_fuzz") + "/input.upk";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FILE* f = fopen(gPath.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    upk_close();
    if (upk_open(gPath.c_str()) != 0) return 0;
    UpkArchive* archive = upk_current();

    std::string channel, version;
    upk_read_product_info(archive, channel, version);
    upk_verify_signatures(archive, kSigningCertificates[0].data, kSigningCertificates[0].length);

    static const char* const kNames[] = {"updatev3.manifest", "a.txt", "a", "x", "y", "a.txt"};
    for (const char* name : kNames)
    {
        const UpkItem* item = upk_find_item(archive, name);
        if (!item || item->length == 0) continue;
        FILE* out = fopen("/dev/null", "wb");
        if (!out) continue;
        upk_extract_item(item, out);
        fclose(out);
    }
    upk_close();
    return 0;
}
