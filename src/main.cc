// The editor executable: everything happens in jex_main.
#include "jex_main.hh"

int main(int argc, char* argv[])
{
    return Jexmire::jex_main(argc, argv);
}
