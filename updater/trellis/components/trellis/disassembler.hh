// What the apply needs of an executable format: a disassembler that parses an
// element's image and describes its reference groups, with readers and writers
// of references, and the factory that picks the disassembler for a type.
// Depends on image_utils only.
#pragma once

#include "trellis/components/trellis/image_utils.hh"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trellis
{

// Yields references in ascending location order, then none forever.
class ReferenceReader
{
public:
    virtual ~ReferenceReader() = default;
    virtual std::optional<Reference> NextReference() = 0;
};

// Encodes a reference's target into the field at its location.
class ReferenceWriter
{
public:
    virtual ~ReferenceWriter() = default;
    virtual void PutReference(Reference reference) = 0;
};

// Blends old and new bytes of instructions whose operands are references.
class ReferenceMixer
{
public:
    virtual ~ReferenceMixer() = default;
    // The mixed bytes of the instruction at old_offset / new_offset; the view
    // stays valid until the next call.
    virtual ConstBufferView MixBytes(offset_t old_offset, offset_t new_offset) = 0;
};

class EmptyReferenceReader : public ReferenceReader
{
public:
    std::optional<Reference> NextReference() override { return std::nullopt; }
};

class EmptyReferenceWriter : public ReferenceWriter
{
public:
    void PutReference(Reference) override {}
};

// One reference type of a disassembler. The factories act on the disassembler
// that described the group; what they return must not outlive it.
struct ReferenceGroupInfo
{
    uint32_t width = 0;
    uint8_t type_tag = 0;
    uint8_t pool_tag = 0;
    // References whose location lies in [lo, hi).
    std::function<std::unique_ptr<ReferenceReader>(offset_t lo, offset_t hi)> reader_factory;
    std::function<std::unique_ptr<ReferenceWriter>(MutableBufferView image)> writer_factory;
    // Empty for every type but ARM branches.
    std::function<std::unique_ptr<ReferenceMixer>(ConstBufferView old_image,
                                                  ConstBufferView new_image)>
        mixer_factory;
};

class Disassembler
{
public:
    virtual ~Disassembler() = default;
    virtual ExecutableType TypeCode() const = 0;
    virtual std::string TypeName() const = 0;
    // One entry per reference type; entry i has type tag i.
    virtual std::vector<ReferenceGroupInfo> DescribeReferenceGroups() const = 0;
    // Keeps the view (or the part its headers declare); false when the bytes
    // are not a usable image of this kind.
    virtual bool ParseImage(ConstBufferView image) = 0;

    // The image adopted by ParseImage.
    ConstBufferView image() const { return m_image; }
    size_t size() const { return m_image.size(); }

protected:
    ConstBufferView m_image;
};

// Raw data: no references, any bytes.
class DisassemblerNoOp : public Disassembler
{
public:
    ExecutableType TypeCode() const override { return kExeTypeNoOp; }
    std::string TypeName() const override { return "(Unknown)"; }
    std::vector<ReferenceGroupInfo> DescribeReferenceGroups() const override { return {}; }
    bool ParseImage(ConstBufferView image) override
    {
        m_image = image;
        return true;
    }
};

// The parsed disassembler for an element's type, or none when the type has no
// disassembler here or the image does not parse.
std::unique_ptr<Disassembler> CreateDisassembler(ConstBufferView image, ExecutableType type);

} // namespace trellis
