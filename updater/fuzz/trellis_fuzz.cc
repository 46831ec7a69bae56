// Fuzz entry for the Trellis patch reader and the element apply over fixed
// images: each input is read as a patch and, when it reads, applied twice:
// in memory into exactly sized buffers (so the sanitizers see any stray access)
// and through the updater's handler into a mapped file. Each input also runs
// with a valid header forced in, so that mutations reach the elements. A patch
// whose old size is that of one of the built executables applies over it (with
// executable element types). At start-up, real patches made by the test writer
// are added to the corpus, among them executable-aware patches between the two
// versions of each built executable.
#include "trellis_patch_handler.hh"

#include "tools/trellis_writer.hh"
#include "trellis/base/logging.hh"
#include "trellis/components/trellis/patch_reader.hh"
#include "trellis/components/trellis/trellis_apply.hh"

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint32_t kMaxOld = 1 << 16;
constexpr uint32_t kMaxNew = 1 << 20;

trellis_writer::Bytes g_old_image;
// The first version of each built executable, and the patch to its second.
std::vector<trellis_writer::Bytes> g_executables;
std::vector<trellis_writer::Bytes> g_executable_patches;
int g_patch_fd = -1;
int g_new_fd = -1;

bool Quiet(int, const char*, int, size_t, const std::string&)
{
    return true;
}

// The old image a patch applies over: an executable of its old size, else a
// prefix of the synthetic image; none when it is too large.
const trellis_writer::Bytes* OldImageFor(const trellis::TrellisPatch& patch)
{
    for (const trellis_writer::Bytes& executable : g_executables)
        if (executable.size() == patch.header.old_size) return &executable;
    return patch.header.old_size <= kMaxOld ? &g_old_image : nullptr;
}

void ApplyInMemory(const trellis::TrellisPatch& patch, const trellis_writer::Bytes& old_image)
{
    std::vector<uint8_t> old_file(old_image.begin(), old_image.begin() + patch.header.old_size);
    std::vector<uint8_t> new_file(patch.header.new_size);
    for (const trellis::PatchElement& element : patch.elements)
    {
        const trellis::ElementMatch& match = element.element_match();
        // Exactly sized copies, so that an access past a view is caught.
        std::vector<uint8_t> old_element(old_file.begin() + match.old_offset,
                                         old_file.begin() + match.old_offset + match.old_length);
        std::vector<uint8_t> new_element(match.new_length);
        if (!trellis::ApplyElement(
                element.exe_type(),
                trellis::ConstBufferView(old_element.data(), old_element.size()), element,
                trellis::MutableBufferView(new_element.data(), new_element.size())))
            return;
        std::memcpy(new_file.data() + match.new_offset, new_element.data(), new_element.size());
    }
}

void ApplyThroughHandler(const uint8_t* data, size_t size, const trellis_writer::Bytes& old_image)
{
    if (ftruncate(g_patch_fd, 0) != 0 || pwrite(g_patch_fd, data, size, 0) != ssize_t(size) ||
        ftruncate(g_new_fd, 0) != 0)
        return;
    FILE* patch = fdopen(dup(g_patch_fd), "rb");
    FILE* out = fdopen(dup(g_new_fd), "wb+");
    if (patch && out)
    {
        TrellisPatchHandler handler;
        if (handler.ReadHeader(patch) == 0 && handler.GetSourceSize() <= old_image.size() &&
            handler.GetDestSize() <= kMaxNew)
        {
            handler.Apply(old_image.data(), handler.GetSourceSize(), out);
            // Nothing may be written past the announced size.
            struct stat info;
            if (fstat(g_new_fd, &info) == 0 && info.st_size > 0 &&
                static_cast<uint64_t>(info.st_size) != handler.GetDestSize())
                __builtin_trap();
        }
    }
    if (patch) fclose(patch);
    if (out) fclose(out);
}

void Run(const uint8_t* data, size_t size)
{
    std::optional<trellis::TrellisPatch> patch =
        trellis::ReadPatch(trellis::ConstBufferView(data, size));
    if (!patch || patch->header.new_size > kMaxNew) return;
    const trellis_writer::Bytes* old_image = OldImageFor(*patch);
    if (!old_image) return;
    ApplyInMemory(*patch, *old_image);
    ApplyThroughHandler(data, size, *old_image);
}

void WriteSeed(const std::string& directory, const char* name, const trellis_writer::Bytes& bytes)
{
    std::ofstream(directory + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Real patches between variants of the fixed image, written into the first
// corpus directory named on the command line.
void WriteSeeds(int argc, char** argv)
{
    std::string directory;
    for (int i = 1; i < argc && directory.empty(); ++i)
    {
        struct stat info;
        if (argv[i][0] != '-' && stat(argv[i], &info) == 0 && S_ISDIR(info.st_mode))
            directory = argv[i];
    }
    if (directory.empty()) return;
    const trellis_writer::Bytes old_file(g_old_image.begin(), g_old_image.begin() + 600);
    trellis_writer::Bytes edited = old_file;
    for (size_t i = 50; i < edited.size(); i += 97) edited[i] ^= 0x11;
    edited.insert(edited.begin() + 300, {'n', 'e', 'w', ' ', 't', 'e', 'x', 't'});
    WriteSeed(directory, "generated_edit", trellis_writer::MakePatch(old_file, edited, 2));
    trellis_writer::Bytes shuffled(old_file.begin() + 300, old_file.end());
    shuffled.insert(shuffled.end(), old_file.begin(), old_file.begin() + 300);
    WriteSeed(directory, "generated_rotation", trellis_writer::MakePatch(old_file, shuffled, 1));
    WriteSeed(directory, "generated_empty",
              trellis_writer::EncodePatch(trellis_writer::HeaderFor({}, {}), {}));
    for (size_t i = 0; i < g_executable_patches.size(); ++i)
        WriteSeed(directory, ("generated_executable_" + std::to_string(i)).c_str(),
                  g_executable_patches[i]);
}

trellis_writer::Bytes ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return trellis_writer::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Loads the built executables' first versions and patches to their second.
void LoadExecutables()
{
    DIR* dir = opendir(EXE_FIXTURE_DIR);
    if (!dir) return;
    while (dirent* entry = readdir(dir))
    {
        std::string name = entry->d_name;
        const size_t v1 = name.find("_v1");
        if (v1 == std::string::npos) continue;
        std::string second = name;
        second.replace(v1, 3, "_v2");
        trellis_writer::Bytes old_file = ReadWhole(std::string(EXE_FIXTURE_DIR) + "/" + name);
        trellis_writer::Bytes new_file = ReadWhole(std::string(EXE_FIXTURE_DIR) + "/" + second);
        if (old_file.empty() || new_file.empty() || new_file.size() > kMaxNew) continue;
        g_executable_patches.push_back(trellis_writer::MakeExecutablePatch(old_file, new_file));
        g_executables.push_back(std::move(old_file));
    }
    closedir(dir);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    logging::SetLogMessageHandler(&Quiet);
    const char text[] = "The quick brown fox jumps over the lazy dog; 0123456789. ";
    g_old_image.resize(kMaxOld);
    for (size_t i = 0; i < g_old_image.size(); ++i)
        g_old_image[i] = static_cast<uint8_t>(i % 7 == 0 ? i >> 8 : text[i % (sizeof text - 1)]);
    g_patch_fd = memfd_create("trellis-fuzz-patch", 0);
    g_new_fd = memfd_create("trellis-fuzz-new", 0);
    LoadExecutables();
    WriteSeeds(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Run(data, size);
    if (size >= 8)
    {
        // The same bytes behind a valid magic and major version.
        std::vector<uint8_t> forced(data, data + size);
        std::memcpy(forced.data(), "Trel\x02\x00", 6);
        Run(forced.data(), forced.size());
    }
    return 0;
}
