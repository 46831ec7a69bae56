// Fuzz entry for ELF ARM images: the shared executable-image body.
#include "executable_fuzz.hh"

EXECUTABLE_FUZZ_TARGET(trellis::kExeTypeElfAArch32)
