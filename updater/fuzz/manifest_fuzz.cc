// libFuzzer entry for the manifest parser: arbitrary text through the
// action-list builder over a small fixed installation tree (with a
// precomplete list and a tree for "rmrfdir"). Seeds: corpus/manifest_fuzz.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "manifest.hh"
#include "../../fuzz/fuzz_setup.hh"
#include "updater_state.hh"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The tree goes when the run ends; the next run removes what a crash left.
    static std::string root = fuzz_setup::make_scratch_directory("manifest_fuzz");
    mkdir((root + "/tree").c_str(), 0755);
    mkdir((root + "/tree/sub").c_str(), 0755);
    mkdir((root + "/d").c_str(), 0755);
    for (const char* f : {"/tree/sub/f", "/tree/g", "/a", "/r.txt"})
        if (FILE* out = fopen((root + f).c_str(), "w")) fclose(out);
    if (FILE* out = fopen((root + "/precomplete").c_str(), "w"))
    {
        fputs("remove \"a\"\nremove-cc \"x\"\nrmdir \"d/\"\n", out);
        fclose(out);
    }
    strcpy(gInstallDirPath, root.c_str());
    strcpy(gWorkingDirPath, root.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    ActionList list;
    BuildActionList(text.data(), list);
    return 0;
}
