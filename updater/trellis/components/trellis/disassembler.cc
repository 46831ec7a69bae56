// The factory of disassemblers by executable type: raw data, Windows PE x86
// and x64, ELF x86, x64, ARM and AArch64.
// Depends on the disassembler interface and the PE and ELF disassemblers.
#include "trellis/components/trellis/disassembler.hh"

#include "trellis/components/trellis/disassembler_elf.hh"
#include "trellis/components/trellis/disassembler_win32.hh"

namespace trellis
{

std::unique_ptr<Disassembler> CreateDisassembler(ConstBufferView image, ExecutableType type)
{
    std::unique_ptr<Disassembler> disassembler;
    switch (type)
    {
    case kExeTypeNoOp:
        disassembler = std::make_unique<DisassemblerNoOp>();
        break;
    case kExeTypeWin32X86:
        disassembler = std::make_unique<DisassemblerWin32X86>();
        break;
    case kExeTypeWin32X64:
        disassembler = std::make_unique<DisassemblerWin32X64>();
        break;
    case kExeTypeElfX86:
        disassembler = std::make_unique<DisassemblerElfX86>();
        break;
    case kExeTypeElfX64:
        disassembler = std::make_unique<DisassemblerElfX64>();
        break;
    case kExeTypeElfAArch32:
        disassembler = std::make_unique<DisassemblerElfAArch32>();
        break;
    case kExeTypeElfAArch64:
        disassembler = std::make_unique<DisassemblerElfAArch64>();
        break;
    default:
        return nullptr;
    }
    if (!disassembler->ParseImage(image)) return nullptr;
    return disassembler;
}

} // namespace trellis
