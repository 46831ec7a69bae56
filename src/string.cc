// Storage management of String (growth, copies, moves, non-owning views),
// zero-terminated views and text ordering. Depends on the string header only.
#include "string.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

using StringAllocator = Allocator<char, MemoryDomain::String>;

// A block holds capacity + 1 bytes: room for the terminating NUL.
char* allocate_block(size_t capacity)
{
    return StringAllocator{}.allocate(capacity + 1);
}

void free_block(char* ptr, size_t capacity) noexcept
{
    StringAllocator{}.deallocate(ptr, capacity + 1);
}

} // namespace

constinit const String String::ms_empty{};

bool String::Data::has_room(size_t needed) const noexcept
{
    if (is_long()) return u.l.capacity != 0 and u.l.capacity >= needed;
    return needed <= Short::capacity;
}

// Leaving the inline form gives at least 46 bytes, a long string at least
// doubles, and a non-owning one gets exactly what is asked for, but never a
// capacity of 0, which would mark the new block as viewed and leak it.
size_t String::Data::grown_capacity(size_t needed) const noexcept
{
    size_t candidate = 2 * Short::capacity;
    if (is_long())
        candidate = u.l.capacity == 0 ? 1 : std::min<size_t>(2 * u.l.capacity, Long::max_capacity);
    return std::max(needed, candidate);
}

void String::Data::set_size(size_t size) noexcept
{
    if (is_long())
        u.l.size = size;
    else
        u.s.remaining_size = (unsigned char)(Short::capacity - size);
}

void String::Data::set_long(char* ptr, size_t size, size_t capacity) noexcept
{
    u.l.ptr = ptr;
    u.l.size = size;
    u.l.capacity = capacity;
    u.l.mode = Long::active_mask;
}

void String::Data::release() noexcept
{
    if (is_long() and u.l.capacity != 0) free_block(u.l.ptr, u.l.capacity);
}

// Copies into a string that holds nothing yet: inline when it fits, else a
// block of exactly the size.
void String::Data::assign_new(const char* data, size_t size)
{
    if (size <= Short::capacity)
    {
        if (size != 0) memcpy(u.s.string, data, size);
        // At 23 bytes the terminator is remaining_size itself, set to 0 here.
        if (size < Short::capacity) u.s.string[size] = 0;
        set_size(size);
        return;
    }
    char* block = allocate_block(size);
    memcpy(block, data, size);
    block[size] = 0;
    set_long(block, size, size);
}

void String::Data::reserve(size_t size)
{
    const size_t current = this->size();
    // A string that holds more than asked keeps all its bytes.
    size = std::max(size, current);
    if (has_room(size)) return;
    const size_t capacity = grown_capacity(size);
    char* block = allocate_block(capacity);
    if (current != 0) memcpy(block, data(), current);
    block[current] = 0;
    release();
    set_long(block, current, capacity);
}

void String::Data::append(const char* str, size_t size)
{
    if (size == 0) return;
    const size_t current = this->size();
    const size_t needed = current + size;
    if (has_room(needed))
    {
        // The source may be the string's own bytes.
        memmove(data() + current, str, size);
        data()[needed] = 0;
        set_size(needed);
        return;
    }
    // The old block stays alive until the new bytes are copied, so appending
    // the string (or part of it) to itself works.
    const size_t capacity = grown_capacity(needed);
    char* block = allocate_block(capacity);
    if (current != 0) memcpy(block, data(), current);
    memcpy(block + current, str, size);
    block[needed] = 0;
    release();
    set_long(block, needed, capacity);
}

void String::Data::force_size(size_t size)
{
    if (has_room(size))
    {
        data()[size] = 0;
        set_size(size);
        return;
    }
    const size_t capacity = grown_capacity(size);
    char* block = allocate_block(capacity);
    release();
    set_long(block, size, capacity);
    block[size] = 0;
}

void String::Data::resize(size_t size, char fill)
{
    const size_t current = this->size();
    if (size <= current)
    {
        // Shrinking keeps the block; viewed bytes are never written.
        if (is_owning()) data()[size] = 0;
        set_size(size);
        return;
    }
    reserve(size);
    memset(data() + current, fill, size - current);
    data()[size] = 0;
    set_size(size);
}

void String::Data::assign(const char* str, size_t size)
{
    if (has_room(size))
    {
        memmove(data(), str, size);
        data()[size] = 0;
        set_size(size);
        return;
    }
    // The source may view our own bytes: copy before freeing.
    const size_t capacity = grown_capacity(size);
    char* block = allocate_block(capacity);
    memcpy(block, str, size);
    block[size] = 0;
    release();
    set_long(block, size, capacity);
}

String::String(char32_t cp, CharCount count)
{
    const ByteCount cp_size = utf8::codepoint_size(cp);
    if (count <= 0 or cp_size == 0) return;
    reserve((int)count * (int)cp_size);
    char encoded[4];
    char* end = encoded;
    utf8::dump(end, cp);
    for (int i = 0; i < (int)count; ++i) m_data.append(encoded, (size_t)(end - encoded));
}

static CharCount repetitions(char32_t cp, ColumnCount count)
{
    if (cp < 0x80) return (int)count;
    const int width = wcwidth((wchar_t)cp);
    return width >= 0 ? (int)count / std::max(width, 1) : (int)count;
}

String::String(char32_t cp, ColumnCount count) : String(cp, repetitions(cp, count)) {}

String::String(NoCopy, StringView str)
{
    m_data.set_long(const_cast<char*>(str.data() ? str.data() : ""), (size_t)(int)str.length(), 0);
}

String String::no_copy(StringView str)
{
    return String{NoCopy{}, str};
}

String& String::operator=(const String& other)
{
    if (this != &other) m_data.assign(other.data(), other.m_data.size());
    return *this;
}

String& String::operator=(String&& other) noexcept
{
    if (this == &other) return *this;
    m_data.release();
    m_data = other.m_data;
    // Moving from a short string is a copy: the source keeps its content.
    if (other.m_data.is_long()) other.m_data.set_empty();
    return *this;
}

StringView::ZeroTerminatedString StringView::zstr() const
{
    if (m_length == 0) return {String{}, ""};
    if (m_data[(int)m_length] == 0) return {String{}, m_data};
    return {String{m_data, m_length}, nullptr};
}

String operator+(StringView lhs, StringView rhs)
{
    String result;
    result.reserve(lhs.length() + rhs.length());
    result += lhs;
    result += rhs;
    return result;
}

std::strong_ordering operator<=>(const StringView& lhs, const StringView& rhs)
{
    const int lhs_len = (int)lhs.length();
    const int rhs_len = (int)rhs.length();
    const int len = std::min(lhs_len, rhs_len);
    for (int i = 0; i < len; ++i)
    {
        const signed char l = (signed char)lhs.data()[i];
        const signed char r = (signed char)rhs.data()[i];
        if (l != r) return l <=> r;
    }
    return lhs_len <=> rhs_len;
}

} // namespace Jexmire
