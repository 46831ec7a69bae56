// Path arguments and the test file of a conditional action; see action.hh.
// Depends on file_ops and updater_state.
#include "action.hh"

#include <unistd.h>

#include <cstring>
#include <set>
#include <string_view>

#include "error_numbers.hh"
#include "file_ops.hh"
#include "update_log.hh"
#include "updater_state.hh"

namespace
{

// Keeps the set of paths that earlier actions of a run have changed and supplies the path and
// test-file steps shared by actions. Recording and lookup reduce a path to the same comparable
// form, so spelling differences do not hide an earlier change. Until it is cleared, the set
// carries over into whatever runs next in this process.
std::set<std::string> sChangedInRun;

// Rebuilds the path from its non-empty components other than ".", each after one slash: "a//./b/"
// becomes "/a/b". A ".." stays as written, and links are not resolved.
std::string ComparablePath(const std::string& path)
{
    std::string out;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string_view part(path.data() + start, slash - start);
        if (!part.empty() && part != ".")
        {
            out += '/';
            out += part;
        }
        start = slash + 1;
    }
    return out;
}

} // namespace

bool ChangedEarlierInRun(const std::string& fullPath)
{
    return sChangedInRun.count(ComparablePath(fullPath)) != 0;
}

void RecordChangeInRun(const std::string& fullPath)
{
    sChangedInRun.insert(ComparablePath(fullPath));
}

void ForgetChangesOfRun()
{
    sChangedInRun.clear();
}

int CommitDraft(const std::string& fullPath)
{
    std::string draft;
    if (!draft_name(fullPath.c_str(), draft))
    {
        LOG("draft_commit: draft path too long");
        return DRAFT_PATH_TOO_LONG_ERROR;
    }
    return rename_file(draft.c_str(), fullPath.c_str(), false);
}

int ParsePathArgument(char*& line, bool isdir, std::string& relPath, std::string& fullPath)
{
    char* path = get_valid_path(&line, isdir);
    if (!path || !path_beneath(ActionBaseDir(), path)) return PARSE_ERROR;
    relPath = path;
    fullPath = full_action_path(path);
    return UPDATE_OK;
}

int ParseTestFileArgument(char*& line, std::string& testFile)
{
    std::string testRelPath;
    int rv = ParsePathArgument(line, false, testRelPath, testFile);
    if (rv) return rv;
    if (!line) return PARSE_ERROR;
    while (*line == '"') ++line;
    // A test file with nothing after it is an error, since the wrapped action would have no
    // arguments.
    if (!*line) return PARSE_ERROR;
    // Moves past the next quote, so ` "b"` leaves `b"`; without another quote the line becomes
    // null.
    char* next = strchr(line, '"');
    line = next ? next + 1 : nullptr;
    return UPDATE_OK;
}

bool TestFileExists(const std::string& testFile)
{
    // access follows links, so a link whose target is gone counts as missing.
    return access(testFile.c_str(), F_OK) == 0;
}
