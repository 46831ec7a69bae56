// The test file of a conditional action; see action.hh. Depends on file_ops
// and updater_state.
#include "action.hh"

#include <unistd.h>

#include <cstring>

#include "error_numbers.hh"
#include "file_ops.hh"
#include "updater_state.hh"

int ParseTestFileArgument(char*& line, std::string& testFile)
{
    char* testPath = get_valid_path(&line, false);
    if (!testPath || !path_beneath(ActionBaseDir(), testPath)) return PARSE_ERROR;
    testFile = full_action_path(testPath);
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
