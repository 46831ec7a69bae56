// Helper of the terminal test: asks the fatal-error question (or fails an
// assertion) on its own terminal and writes the outcome to the file named by
// its second argument. Usage: fatal_question_probe question|assert OUTFILE
#include "assert.hh"
#include "exception.hh"

#include <cstdio>
#include <cstring>

using namespace Jexmire;

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fputs("usage: fatal_question_probe question|assert OUTFILE\n", stderr);
        return 2;
    }
    const char* outcome = "";
    if (strcmp(argv[1], "question") == 0)
        outcome = notify_fatal_error("probe") ? "ignore" : "exit";
    else
    {
        try
        {
            on_assert_failed("probe condition");
            outcome = "returned";
        }
        catch (assert_failed& error)
        {
            outcome = error.what().starts_with("probe condition\n[Debug Infos]\npid: ")
                          ? "thrown"
                          : "thrown with a wrong message";
        }
    }
    FILE* out = fopen(argv[2], "w");
    if (not out) return 2;
    fprintf(out, "%s\n", outcome);
    fclose(out);
    return 0;
}
