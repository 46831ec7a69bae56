// Path arguments and the test file of a conditional action; see action.hh.
// Depends on file_ops and updater_state.
#include "action.hh"

#include <unistd.h>

#include <cstring>

#include "error_numbers.hh"
#include "file_ops.hh"
#include "updater_state.hh"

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
    if (!*line) return PARSE_ERROR;
    char* next = strchr(line, '"');
    line = next ? next + 1 : nullptr;
    return UPDATE_OK;
}

bool TestFileExists(const std::string& testFile)
{
    return access(testFile.c_str(), F_OK) == 0;
}
