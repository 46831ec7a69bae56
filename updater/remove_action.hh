// The "remove" and "rmdir" manifest actions. A removed file is moved aside
// as a backup until Finish; a removed directory goes only in a successful
// Finish. Depends on action, file_ops and update_log.
#pragma once

#include <string>

#include "action.hh"

class RemoveFile : public Action
{
public:
    int Parse(char* line) override;
    int Prepare() override;
    int Draft() override;
    int Execute() override;
    void Finish(int status) override;

private:
    std::string mFile;    // full path
    std::string mRelPath; // as in the manifest
    bool mSkip = false;
};

class RemoveDir : public Action
{
public:
    int Parse(char* line) override;
    int Prepare() override;
    int Draft() override;
    int Execute() override;
    void Finish(int status) override;

private:
    std::string mDir;
    std::string mRelPath; // without the trailing "/"
    bool mSkip = false;
};
