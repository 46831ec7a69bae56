// The slot a highlighter keeps in each buffer it draws: a value of one type
// stored in the buffer's value map under an id of its own. Depends on buffers
// and the value box only.
#pragma once

#include "buffer.hh"
#include "value.hh"

namespace Jexmire
{

// Each slot takes a fresh id, so no two slots share a value. The stored
// values live as long as the buffer; `remove` drops one at once.
template <typename T>
class BufferSideCache
{
public:
    BufferSideCache() : m_id{get_free_value_id()} {}

    BufferSideCache(const BufferSideCache&) = delete;
    BufferSideCache& operator=(const BufferSideCache&) = delete;

    // The buffer's value, default-constructed on first use. Throws
    // bad_value_cast when the slot holds another type.
    T& get(const Buffer& buffer) const
    {
        Value& value = buffer.values()[m_id];
        if (not value) value = Value(TypeTag<T>{});
        return value.as<T>();
    }

    bool has(const Buffer& buffer) const { return buffer.values().contains(m_id); }
    void remove(const Buffer& buffer) const { buffer.values().remove(m_id); }

private:
    ValueId m_id;
};

} // namespace Jexmire
