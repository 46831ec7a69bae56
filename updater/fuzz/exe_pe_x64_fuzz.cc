// Fuzz entry for PE x64 images: the shared executable-image body.
#include "executable_fuzz.hh"

EXECUTABLE_FUZZ_TARGET(trellis::kExeTypeWin32X64)
