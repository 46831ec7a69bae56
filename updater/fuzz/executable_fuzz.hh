// Shared body of the executable-image fuzz targets (one per executable type,
// each a two-line source that names its type): the input is an image in an
// exactly sized buffer; when it parses, every group's reader runs over the
// whole image and an input-chosen range, its writer over a copy with
// input-chosen references and the references read, and its mixer (ARM
// branches) on whole codes. At start-up the executables that the build makes
// for the engine's tests are added to the corpus.
#pragma once

#include "trellis/base/logging.hh"
#include "trellis/components/trellis/disassembler.hh"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace executable_fuzz
{

inline bool Quiet(int, const char*, int, size_t, const std::string&)
{
    return true;
}

inline uint32_t Take32(const uint8_t* data, size_t size, size_t index)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(size ? data[(index * 4 + i) % size] : 0) << (8 * i);
    return value;
}

inline void Run(trellis::ExecutableType type, const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(exact.get(), data, size);
    auto disassembler = trellis::CreateDisassembler(trellis::ConstBufferView(exact.get(), size), type);
    if (!disassembler) return;
    const uint32_t image_size = static_cast<uint32_t>(disassembler->size());
    size_t pick = 0;
    for (const trellis::ReferenceGroupInfo& group : disassembler->DescribeReferenceGroups())
    {
        std::vector<trellis::Reference> references;
        auto reader = group.reader_factory(0, image_size);
        while (std::optional<trellis::Reference> reference = reader->NextReference())
        {
            if (reference->location >= image_size) __builtin_trap();
            references.push_back(*reference);
        }
        uint32_t lo = Take32(data, size, pick++), hi = Take32(data, size, pick++);
        if (image_size)
        {
            lo %= image_size + 1;
            hi = lo + hi % (image_size - lo + 1);
        }
        else
            lo = hi = 0;
        auto sub = group.reader_factory(lo, hi);
        while (std::optional<trellis::Reference> reference = sub->NextReference())
            if (reference->location < lo || reference->location >= hi) __builtin_trap();

        std::unique_ptr<uint8_t[]> copy(new uint8_t[image_size ? image_size : 1]);
        if (image_size) std::memcpy(copy.get(), disassembler->image().begin(), image_size);
        auto writer = group.writer_factory(trellis::MutableBufferView(copy.get(), image_size));
        for (const trellis::Reference& reference : references) writer->PutReference(reference);
        for (int i = 0; i < 8; ++i)
            writer->PutReference({Take32(data, size, pick++), Take32(data, size, pick++)});
        if (group.mixer_factory)
        {
            auto mixer = group.mixer_factory(disassembler->image(), disassembler->image());
            for (size_t i = 0; i + 1 < references.size(); ++i)
                mixer->MixBytes(references[i].location, references[i + 1].location);
        }
    }
}

// Copies the built fixtures into the first corpus directory on the command line.
inline void AddFixtures(int argc, char** argv)
{
    logging::SetLogMessageHandler(&Quiet);
    std::string corpus;
    for (int i = 1; i < argc && corpus.empty(); ++i)
    {
        struct stat info;
        if (argv[i][0] != '-' && stat(argv[i], &info) == 0 && S_ISDIR(info.st_mode))
            corpus = argv[i];
    }
    if (corpus.empty()) return;
    DIR* dir = opendir(EXE_FIXTURE_DIR);
    if (!dir) return;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(std::string(EXE_FIXTURE_DIR) + "/" + entry->d_name, std::ios::binary);
        std::ofstream out(corpus + "/fixture_" + entry->d_name, std::ios::binary);
        out << in.rdbuf();
    }
    closedir(dir);
}

} // namespace executable_fuzz

#define EXECUTABLE_FUZZ_TARGET(exe_type)                                                           \
    extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)                                   \
    {                                                                                              \
        executable_fuzz::AddFixtures(*argc, *argv);                                                \
        return 0;                                                                                  \
    }                                                                                              \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)                        \
    {                                                                                              \
        executable_fuzz::Run(exe_type, data, size);                                                \
        return 0;                                                                                  \
    }
