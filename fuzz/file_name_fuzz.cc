// Fuzz entry for file-name parsing and compaction. The input's first line is
// a file name, the second a buffer directory, the third the home directory
// (relative to the sandbox below unless absolute; "home/user" when absent).
// The names are looked up in a small sandbox tree (the working directory,
// plain files, a directory, links upwards, into the working directory and to
// themselves, and a file named "~"), and:
// - parse_filename expands exactly a leading "~" or "%" component;
// - split_path splits at the last '/' and loses nothing;
// - real_path is absolute and a fixed point of itself;
// - compact_path names the same path as the name, relative to the working
//   directory or to "~", or gives the name back unchanged.
#include "exception.hh"
#include "file.hh"
#include "string.hh"
#include "fuzz_setup.hh"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Jexmire;

namespace
{

std::string g_root;
// The environment's HOME entry, rewritten in place for each input: setenv
// would keep every value ever set.
char g_home_entry[8192] = "HOME=";

void make_sandbox()
{
    g_root = fuzz_setup::make_scratch_directory("jex-file-fuzz");
    const std::string script = "cd '" + g_root +
                               "' && mkdir -p work/sub home/user && touch work/a.txt "
                               "work/sub/b.txt work/~ home/user/doc.txt && ln -s .. work/up && "
                               "ln -s loop work/loop && ln -s ../../work home/user/w";
    if (std::system(script.c_str()) != 0 or chdir((g_root + "/work").c_str()) != 0) abort();
}

// The run works inside the sandbox, but libFuzzer reads its arguments after
// this target's set-up: relative corpus, reproducer and artifact paths are
// made absolute first, and artifacts go to the starting directory unless the
// command line says where.
void resolve_paths(int* argc, char*** argv)
{
    static std::vector<std::string> storage;
    static std::vector<char*> args;
    const std::string cwd = std::filesystem::current_path().string() + "/";
    const auto absolute = [&](const std::string& path)
    { return path.empty() or path[0] == '/' ? path : cwd + path; };
    bool artifact_prefix = false;
    storage.reserve(size_t(*argc) + 1);
    for (int i = 0; i < *argc; ++i)
    {
        std::string arg = (*argv)[i];
        if (i > 0 and not arg.empty() and arg[0] != '-')
            arg = absolute(arg);
        else if (i > 0)
        {
            for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                                     "-features_dir=", "-merge_control_file="})
            {
                const size_t length = strlen(flag);
                if (arg.compare(0, length, flag) != 0) continue;
                artifact_prefix = artifact_prefix or flag[1] == 'a' or flag[1] == 'e';
                arg = flag + absolute(arg.substr(length));
            }
        }
        storage.push_back(arg);
    }
    if (not artifact_prefix) storage.push_back("-artifact_prefix=" + cwd);
    for (std::string& arg : storage) args.push_back(arg.data());
    args.push_back(nullptr);
    *argc = int(args.size()) - 1;
    *argv = args.data();
}

bool has_nul(StringView text)
{
    for (char c : text)
        if (c == 0) return true;
    return false;
}

StringView without_final_slashes(StringView path)
{
    while (not path.empty() and path.back() == '/') path = path.substr(ByteCount{0}, path.length() - 1);
    return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    resolve_paths(argc, argv);
    make_sandbox();
    putenv(g_home_entry);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Each part is copied into a String: some calls read the byte past a view.
    std::vector<String> lines;
    const char* pos = reinterpret_cast<const char*>(data);
    const char* end = pos + size;
    while (pos != end and lines.size() < 3)
    {
        const char* eol = pos;
        while (eol != end and *eol != '\n') ++eol;
        lines.emplace_back(StringView{pos, eol});
        pos = eol == end ? end : eol + 1;
    }
    lines.resize(3);
    const String& name = lines[0];
    const String& buf_dir = lines[1];
    const String home = size_t(std::count(data, data + size, '\n')) < 2
                            ? String{(g_root + "/home/user").c_str()}
                        : lines[2].starts_with("/") ? lines[2]
                                                    : String{g_root.c_str()} + "/" + lines[2];
    const size_t home_length = std::min(strlen(home.c_str()), sizeof g_home_entry - 6);
    memcpy(g_home_entry + 5, home.c_str(), home_length);
    g_home_entry[5 + home_length] = 0;

    // parse_filename
    const String parsed = parse_filename(name, buf_dir);
    if (name == "~" or name.starts_with("~/"))
    {
        if (parsed != homedir() + name.substr(ByteCount{1})) abort();
    }
    else if ((name == "%" or name.starts_with("%/")) and not buf_dir.empty())
    {
        if (parsed != buf_dir + name.substr(ByteCount{1})) abort();
    }
    else if (parsed != name)
        abort();

    // split_path
    const auto [dir, base] = split_path(name);
    if (dir.length() + base.length() != name.length() or
        (not dir.empty() and dir.data() != name.data()) or
        (not base.empty() and base.data() != name.data() + (size_t)(int)dir.length()))
        abort();
    if (not dir.empty() and dir.back() != '/') abort();
    for (char c : base)
        if (c == '/') abort();

    // real_path and compact_path (names holding NUL are cut short by the
    // system calls, so only their safety is checked)
    const String real = real_path(name);
    if (name.empty() != real.empty()) abort();
    if (not real.empty() and real[ByteCount{0}] != '/') abort();
    const bool whole = not has_nul(name);
    if (whole and real_path(real) != real) abort();

    String compact;
    try
    {
        compact = compact_path(name);
    }
    catch (runtime_error&)
    {
        abort(); // the working directory exists
    }
    if (whole and compact != name)
    {
        char cwd[4096];
        if (not getcwd(cwd, sizeof cwd)) abort();
        const String real_cwd = real_path(cwd);
        const StringView home_dir = without_final_slashes(homedir());
        const bool from_cwd = real_cwd + "/" + compact == real;
        const bool from_home = compact.starts_with("~") and not home_dir.empty() and
                               home_dir + compact.substr(ByteCount{1}) == real;
        if (not from_cwd and not from_home) abort();
    }
    return 0;
}
