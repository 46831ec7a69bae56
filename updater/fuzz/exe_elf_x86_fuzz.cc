// Fuzz entry for ELF x86 images: the shared executable-image body.
#include "executable_fuzz.hh"

EXECUTABLE_FUZZ_TARGET(trellis::kExeTypeElfX86)
