// Manifest and precomplete parsing; see manifest.hh.
#include "manifest.hh"

#include <fts.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "add_action.hh"
#include "error_numbers.hh"
#include "file_ops.hh"
#include "patch_action.hh"
#include "remove_action.hh"
#include "update_log.hh"
#include "updater_state.hh"

// Turns manifest text into a list of actions that the list owns. The text is cut into lines in
// place, each line into a token and its arguments, and the token picks the action class;
// parse_into lets the action read its arguments and appends it only on success. Two lines can
// yield many actions: a leading "type" of "complete" pulls in the precomplete removals ahead of
// the rest, and "rmrfdir" walks a directory on disk and queues a removal for what it finds. The
// first error ends the build.
ActionList::~ActionList()
{
    ForgetChangesOfRun();
    while (mFirst)
    {
        // The link lives inside the node, so it is read before the delete.
        Action* next = mFirst->mNext;
        delete mFirst;
        mFirst = next;
    }
}

// Takes ownership: the destructor deletes what is appended, so the action must come from new and
// belong to no other list.
void ActionList::Append(Action* action)
{
    action->mPrev = mLast;
    action->mNext = nullptr;
    if (mLast)
        mLast->mNext = action;
    else
        mFirst = action;
    mLast = action;
    ++mCount;
}

namespace
{

// Splits the manifest text into its lines (in place), skipping empty ones.
std::vector<char*> split_lines(char* text)
{
    // The pointers lead into the caller's text and are valid only as long as it is.
    std::vector<char*> lines;
    char* p = text;
    while (*p)
    {
        while (*p == '\n' || *p == '\r') ++p;
        if (!*p) break;
        char* start = p;
        while (*p && *p != '\n' && *p != '\r') ++p;
        // Ends the line at its first break character. In "a\r\nb" the \r becomes the NUL and the
        // \n is skipped on the next round, giving "a" and "b". At the end of the text p stays on
        // the final NUL, which ends the loop.
        if (*p) *p++ = '\0';
        lines.push_back(start);
    }
    return lines;
}

// Splits a line into its token and argument text; false when the line
// holds only blanks.
bool split_token(char* line, char*& token, char*& args)
{
    while (is_blank(*line)) ++line;
    if (!*line) return false;
    token = line;
    while (*line && !is_blank(*line)) ++line;
    if (*line)
    {
        *line = '\0';
        // Only one blank is cut, so further blanks stay at the front of args. A token that ends
        // its line gives null args instead, which whoever parses them must handle.
        args = line + 1;
    }
    else
        args = nullptr;
    return true;
}

// The action is freed here when its Parse fails; on success the list takes it over.
int parse_into(std::unique_ptr<Action> action, char* args, ActionList& list)
{
    int rv = action->Parse(args);
    if (rv) return rv;
    list.Append(action.release());
    return UPDATE_OK;
}

} // namespace

std::unique_ptr<Action> CreatePatchAction(bool conditional)
{
    if (conditional) return std::make_unique<PatchIfFile>();
    return std::make_unique<PatchFile>();
}

int AddPreCompleteActions(ActionList& list)
{
    std::string path = std::string(ActionBaseDir()) + "/precomplete";
    std::unique_ptr<char[]> text = GetManifestContents(path.c_str());
    if (!text)
    {
        LOG("AddPreCompleteActions: error getting contents of precomplete manifest");
        // A missing list is no list; one that is there but is no regular
        // file (a pipe, a link) cannot be honoured, so the update stops.
        struct stat st;
        // lstat looks at the link itself, so even a link to a regular file stops the update. A
        // regular file that could not be read falls through to success.
        if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return READ_ERROR;
        return UPDATE_OK;
    }
    // Removals copy their paths, so the text can go with this function.
    for (char* line : split_lines(text.get()))
    {
        // Only a # in the first column marks a comment; after a blank it would be taken as a token
        // and fail as unknown.
        if (line[0] == '#') continue;
        char *token, *args;
        if (!split_token(line, token, args))
        {
            LOG("AddPreCompleteActions: token not found in manifest");
            return PARSE_ERROR;
        }
        int rv;
        // "remove-cc" is accepted but adds nothing, while an unknown token fails the whole list.
        if (!strcmp(token, "remove"))
            rv = parse_into(std::make_unique<RemoveFile>(), args, list);
        else if (!strcmp(token, "rmdir"))
            rv = parse_into(std::make_unique<RemoveDir>(), args, list);
        else if (!strcmp(token, "remove-cc"))
            continue;
        else
        {
            LOG("AddPreCompleteActions: unknown token: %s", token);
            return PARSE_ERROR;
        }
        if (rv) return rv;
    }
    return UPDATE_OK;
}

int add_dir_entries(const char* dirpath, ActionList& list)
{
    if (!dirpath) return PARSE_ERROR;
    while (*dirpath == '"') ++dirpath;
    const char* end = strchr(dirpath, '"');
    std::string dir = end ? std::string(dirpath, end - dirpath) : std::string(dirpath);
    // The trailing slash is required: "lib/x/" becomes lib/x, and "lib/x" is refused.
    if (dir.empty() || dir.back() != '/') return PARSE_ERROR;
    dir.pop_back();
    // A lone "/" is empty by now, so the installation directory itself cannot be named. Two dots
    // are refused anywhere, even inside a name such as a..b.
    if (dir.empty() || dir[0] == '/' || dir.find("..") != std::string::npos ||
        !path_beneath(ActionBaseDir(), (dir + "/").c_str()))
        return PARSE_ERROR;

    std::string base = ActionBaseDir();
    std::string root = base + "/" + dir;
    char* roots[] = {root.data(), nullptr};
    // Links are not followed and other file systems are not entered, so the removals stay within
    // this tree.
    FTS* ftsdir = fts_open(roots, FTS_NOCHDIR | FTS_PHYSICAL | FTS_NOSTAT | FTS_XDEV, nullptr);
    if (!ftsdir) return RMRFDIR_WALK_ERROR;

    int rv = UPDATE_OK;
    while (FTSENT* entry = fts_read(ftsdir))
    {
        bool isDir = false;
        switch (entry->fts_info)
        {
        case FTS_DC:
            LOG("add_dir_entries: fts_read() returned FT_DC: %s", entry->fts_path);
            rv = RMRFDIR_WALK_ERROR;
            break;
        // Links and special files are logged but still queued for removal as files.
        case FTS_SL:
        case FTS_SLNONE:
        case FTS_DEFAULT:
            LOG("add_dir_entries: found a non-standard file: %s", entry->fts_path);
            [[fallthrough]];
        case FTS_F:
        case FTS_NSOK:
            break;
        // A directory is taken on the visit after its contents, which puts children before parents
        // in the list.
        case FTS_DP:
            isDir = true;
            break;
        case FTS_DNR:
        case FTS_NS:
            // An entry that has vanished needs no removal, so a directory that does not exist adds
            // nothing and succeeds.
            if (entry->fts_errno == ENOENT) continue;
            LOG("add_dir_entries: fts_read() error: %s, err: %d", entry->fts_path,
                entry->fts_errno);
            rv = RMRFDIR_WALK_ERROR;
            break;
        case FTS_ERR:
            LOG("add_dir_entries: fts_read() error: %s, err: %d", entry->fts_path,
                entry->fts_errno);
            rv = RMRFDIR_WALK_ERROR;
            break;
        default: // FTS_D, FTS_DOT: handled after their contents, or never
            continue;
        }
        // The breaks above leave only the switch; this one ends the walk.
        if (rv) break;

        // The path relative to the base, quoted like a manifest argument.
        std::string quoted =
            std::string("\"") + (entry->fts_path + base.size() + 1) + (isDir ? "/\"" : "\"");
        // With base /opt/app, the entry /opt/app/lib/x gives "lib/x" in quotes, and the directory
        // lib gives "lib/".
        std::unique_ptr<char[]> arg(new (std::nothrow) char[quoted.size() + 1]);
        if (!arg)
        {
            rv = RMRFDIR_MEM_ERROR;
            break;
        }
        memcpy(arg.get(), quoted.c_str(), quoted.size() + 1);
        std::unique_ptr<Action> action;
        if (isDir)
            action = std::make_unique<RemoveDir>();
        else
            action = std::make_unique<RemoveFile>();
        // Removals copy their paths, so the argument text can go.
        rv = parse_into(std::move(action), arg.get(), list);
        if (rv) break;
    }
    fts_close(ftsdir);
    return rv;
}

int BuildActionList(char* manifest, ActionList& list)
{
    bool firstLine = true;
    for (char* line : split_lines(manifest))
    {
        if (line[0] == '#') continue;
        char *token, *args;
        if (!split_token(line, token, args))
        {
            LOG("DoUpdate: token not found in manifest");
            return PARSE_ERROR;
        }
        // "type" counts only on the first line that is no comment; later it fails as an unknown
        // token.
        bool wasFirst = firstLine;
        firstLine = false;
        if (wasFirst && !strcmp(token, "type"))
        {
            std::string type;
            if (args)
            {
                const char* v = args;
                while (*v == '"') ++v;
                const char* q = strchr(v, '"');
                type = q ? std::string(v, q - v) : std::string(v);
            }
            LOG("UPDATE TYPE %s", type.c_str());
            if (type == "complete")
            {
                int rv = AddPreCompleteActions(list);
                if (rv) return rv;
            }
            continue;
        }

        int rv;
        // The directory is walked now, while no action of the list has run, so files that later
        // actions add are not among the removals.
        if (!strcmp(token, "rmrfdir"))
            rv = add_dir_entries(args, list);
        else if (!strcmp(token, "remove"))
            rv = parse_into(std::make_unique<RemoveFile>(), args, list);
        else if (!strcmp(token, "rmdir"))
            rv = parse_into(std::make_unique<RemoveDir>(), args, list);
        else if (!strcmp(token, "add"))
            rv = parse_into(std::make_unique<AddFile>(), args, list);
        else if (!strcmp(token, "add-if"))
            rv = parse_into(std::make_unique<AddIfFile>(), args, list);
        else if (!strcmp(token, "add-if-not"))
            rv = parse_into(std::make_unique<AddIfNotFile>(), args, list);
        else if (!strcmp(token, "patch"))
            rv = parse_into(CreatePatchAction(false), args, list);
        else if (!strcmp(token, "patch-if"))
            rv = parse_into(CreatePatchAction(true), args, list);
        else
        {
            LOG("DoUpdate: unknown token: %s", token);
            return PARSE_ERROR;
        }
        if (rv) return rv;
    }
    return UPDATE_OK;
}
