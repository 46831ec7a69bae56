// Program entry of the editor. The session server, clients and user interfaces
// are not built yet, so the program only says so.
#include <cstdio>

int main()
{
    std::fputs("jex: the editor cannot start yet: only its core libraries are built\n", stderr);
    return 1;
}
