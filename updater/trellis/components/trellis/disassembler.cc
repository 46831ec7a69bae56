// The factory of disassemblers by executable type. Only raw data is handled
// for now; executable types yield no disassembler, so their elements fail to
// apply cleanly. Depends on the disassembler interface.
#include "trellis/components/trellis/disassembler.hh"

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
    default:
        return nullptr;
    }
    if (!disassembler->ParseImage(image)) return nullptr;
    return disassembler;
}

} // namespace trellis
