// The updater program: applies a signed update archive to an installation.
// Everything lives in the updater's own library; this is only the entry.
#include "updater.hh"

int main(int argc, char** argv)
{
    return UpdaterMain(argc, argv);
}
