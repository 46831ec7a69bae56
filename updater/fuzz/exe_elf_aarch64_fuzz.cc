// Fuzz entry for ELF AArch64 images: the shared executable-image body.
#include "executable_fuzz.hh"

EXECUTABLE_FUZZ_TARGET(trellis::kExeTypeElfAArch64)
