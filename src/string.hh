// Text in the editor: the owning String (inline up to 23 bytes, else one heap
// block charged to the String memory domain, or a non-owning view of bytes held
// elsewhere) and StringView, the non-owning view every text parameter takes.
// Bytes are never validated. Depends on memory accounting, hashing, units, UTF-8.
#pragma once

#include "hash.hh"
#include "memory.hh"
#include "units.hh"
#include "utf8.hh"

#include <compare>
#include <cstring>
#include <iterator>

namespace Jexmire
{

class StringView;

// Read-only operations shared by String and StringView, by bytes, code points
// and display columns. Offsets are not checked: byte offsets must lie within
// the text. Sub-strings are views into the same bytes.
template <typename Type, typename CharType>
class StringOps
{
public:
    using value_type = CharType;
    using iterator = CharType*;
    using const_iterator = const CharType*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    iterator begin() { return type().data(); }
    iterator end() { return type().data() + (int)type().length(); }
    const_iterator begin() const { return type().data(); }
    const_iterator end() const { return type().data() + (int)type().length(); }

    reverse_iterator rbegin() { return reverse_iterator{end()}; }
    reverse_iterator rend() { return reverse_iterator{begin()}; }
    const_reverse_iterator rbegin() const { return const_reverse_iterator{end()}; }
    const_reverse_iterator rend() const { return const_reverse_iterator{begin()}; }

    CharType& front() { return *begin(); }
    CharType& back() { return *(end() - 1); }
    const CharType& front() const { return *begin(); }
    const CharType& back() const { return *(end() - 1); }

    bool empty() const { return type().length() == 0; }

    CharType& operator[](ByteCount pos) { return type().data()[(int)pos]; }
    const CharType& operator[](ByteCount pos) const { return type().data()[(int)pos]; }
    // The code point at that index; 0xFFFFFFFF at or past the end.
    Codepoint operator[](CharCount pos) const
    {
        return utf8::codepoint(utf8::advance(begin(), end(), pos), end());
    }

    CharCount char_length() const { return utf8::distance(begin(), end()); }
    ColumnCount column_length() const { return utf8::column_distance(begin(), end()); }

    bool starts_with(StringView str) const;
    bool ends_with(StringView str) const;

    // Bytes reached by advancing that many code points or columns, stopping at the end.
    ByteCount byte_count_to(CharCount count) const
    {
        return (int)(utf8::advance(begin(), end(), count) - begin());
    }
    ByteCount byte_count_to(ColumnCount count) const
    {
        return (int)(utf8::advance(begin(), end(), count) - begin());
    }

    CharCount char_count_to(ByteCount count) const
    {
        return utf8::distance(begin(), begin() + (int)count);
    }
    ColumnCount column_count_to(ByteCount count) const
    {
        return utf8::column_distance(begin(), begin() + (int)count);
    }

    // A negative length, or one past the end, runs to the end.
    StringView substr(ByteCount from, ByteCount length = -1) const;
    StringView substr(CharCount from, CharCount length = -1) const;
    StringView substr(ColumnCount from, ColumnCount length = -1) const;

private:
    Type& type() { return *static_cast<Type*>(this); }
    const Type& type() const { return *static_cast<const Type*>(this); }
};

// Owning byte string, always followed by a NUL byte when it owns its bytes.
// Three states: short (inline, up to 23 bytes), long owned (heap block of
// capacity + 1 bytes charged to MemoryDomain::String) and long non-owning
// (capacity 0, viewing bytes owned elsewhere, which are never written; the
// first change gives it a block of its own). Allocation failure throws the
// allocator's exception and leaves the string unchanged.
class String : public StringOps<String, char>
{
public:
    struct NoCopy
    {
    };

    constexpr String() noexcept = default;
    String(const char* str) : String(str, (int)strlen(str)) {}
    String(const char* data, ByteCount size) { m_data.assign_new(data, (size_t)(int)size); }
    String(const char* begin, const char* end) { m_data.assign_new(begin, (size_t)(end - begin)); }
    explicit String(StringView str);
    // `count` copies of the UTF-8 encoding of `cp`; empty above 0x10FFFF.
    String(char32_t cp, CharCount count);
    // As many copies of `cp` as fit in `count` display columns.
    String(char32_t cp, ColumnCount count);
    // Views the bytes of `str` without copying; they must outlive the string.
    String(NoCopy, StringView str);
    static String no_copy(StringView str);

    String(const String& other) { m_data.assign_new(other.data(), other.m_data.size()); }
    String(String&& other) noexcept : m_data(other.m_data) { other.m_data.set_empty(); }
    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    ~String() { m_data.release(); }

    char* data() { return m_data.data(); }
    const char* data() const { return m_data.data(); }
    // NUL-terminated in every owned string; a non-owning one gives its view.
    const char* c_str() const { return m_data.data(); }
    ByteCount length() const { return (int)m_data.size(); }
    ByteCount capacity() const { return (int)m_data.capacity(); }

    // Appending bytes of the string itself (or of a view of it) is allowed.
    void append(const char* data, ByteCount size) { m_data.append(data, (size_t)(int)size); }
    void push_back(char c) { m_data.append(&c, 1); }
    // Frees the heap block: capacity is not kept.
    void clear()
    {
        m_data.release();
        m_data.set_empty();
    }
    void reserve(ByteCount size) { m_data.reserve((size_t)(int)size); }
    void resize(ByteCount size, char fill) { m_data.resize((size_t)(int)size, fill); }
    // Sets the size without initialising the bytes, for readers that fill data() next.
    void force_size(ByteCount size) { m_data.force_size((size_t)(int)size); }

    // Returned for missing items by functions that give a `const String&`.
    static const String ms_empty;

    struct Data
    {
        struct Long
        {
            static constexpr size_t capacity_bits = 56;
            static constexpr size_t max_capacity = ((size_t)1 << capacity_bits) - 1;
            static constexpr unsigned char active_mask = 0x80;

            char* ptr;
            size_t size;
            size_t capacity : capacity_bits;
            size_t mode : 8;
        };

        struct Short
        {
            static constexpr size_t capacity = 23;
            char string[capacity];
            unsigned char remaining_size;
        };

        union
        {
            Long l;
            Short s;
        } u = {.s = {{}, Short::capacity}};

        // The last of the 24 bytes tells the layouts apart.
        bool is_long() const noexcept
        {
            return reinterpret_cast<const unsigned char*>(this)[sizeof(Data) - 1] &
                   Long::active_mask;
        }
        bool is_owning() const noexcept { return not is_long() or u.l.capacity != 0; }
        size_t size() const noexcept
        {
            return is_long() ? u.l.size : Short::capacity - u.s.remaining_size;
        }
        size_t capacity() const noexcept { return is_long() ? u.l.capacity : Short::capacity; }
        char* data() noexcept { return is_long() ? u.l.ptr : u.s.string; }
        const char* data() const noexcept { return is_long() ? u.l.ptr : u.s.string; }

        bool has_room(size_t needed) const noexcept;
        size_t grown_capacity(size_t needed) const noexcept;

        void assign_new(const char* data, size_t size);
        void reserve(size_t size);
        void append(const char* data, size_t size);
        void force_size(size_t size);
        void resize(size_t size, char fill);
        void assign(const char* data, size_t size);

        void set_size(size_t size) noexcept;
        void set_long(char* ptr, size_t size, size_t capacity) noexcept;
        void set_empty() noexcept
        {
            u.s.string[0] = 0;
            u.s.remaining_size = Short::capacity;
        }
        // Frees an owned heap block; leaves the layout to be reset by the caller.
        void release() noexcept;
    };

private:
    Data m_data;
};

static_assert(sizeof(String) == 24);

// Non-owning view of bytes, not NUL-terminated in general; copied by value.
// The viewed bytes must outlive it.
class StringView : public StringOps<StringView, const char>
{
public:
    constexpr StringView() = default;
    constexpr StringView(const char* data, ByteCount length) : m_data{data}, m_length{length} {}
    constexpr StringView(const char* begin, const char* end)
        : m_data{begin}, m_length{(int)(end - begin)}
    {
    }
    // A null pointer gives an empty view.
    constexpr StringView(const char* str)
        : m_data{str}, m_length{str ? (int)std::char_traits<char>::length(str) : 0}
    {
    }
    StringView(const String& str) : m_data{str.data()}, m_length{str.length()} {}
    // A view of the one byte `c`.
    constexpr StringView(const char& c) : m_data{&c}, m_length{1} {}
    // A number or a code point is never a text.
    StringView(int) = delete;
    StringView(char32_t) = delete;

    constexpr const char* data() const { return m_data; }
    constexpr ByteCount length() const { return m_length; }

    String str() const { return String{m_data, m_length}; }

    // Converts to a NUL-terminated `const char*` valid while this object lives:
    // either the view's own bytes (`unowned`) or a copy in `owned`.
    struct ZeroTerminatedString
    {
        String owned;
        const char* unowned;

        operator const char*() const { return unowned ? unowned : owned.c_str(); }
    };
    // Copies only when the byte past the view is not NUL; that byte is read,
    // so a non-empty view must come from storage with a byte after it. An empty
    // (or null) view gives "" without reading anything.
    ZeroTerminatedString zstr() const;

private:
    const char* m_data = nullptr;
    ByteCount m_length = 0;
};

inline String::String(StringView str)
{
    m_data.assign_new(str.data(), (size_t)(int)str.length());
}

template <typename Type, typename CharType>
bool StringOps<Type, CharType>::starts_with(StringView str) const
{
    const auto len = str.length();
    return type().length() >= len and
           (len == 0 or memcmp(type().data(), str.data(), (size_t)(int)len) == 0);
}

template <typename Type, typename CharType>
bool StringOps<Type, CharType>::ends_with(StringView str) const
{
    const auto len = str.length();
    return type().length() >= len and
           (len == 0 or memcmp(end() - (int)len, str.data(), (size_t)(int)len) == 0);
}

template <typename Type, typename CharType>
StringView StringOps<Type, CharType>::substr(ByteCount from, ByteCount length) const
{
    const ByteCount rest = type().length() - from;
    if (length < 0 or length > rest) length = rest;
    return StringView{type().data() + (int)from, length};
}

template <typename Type, typename CharType>
StringView StringOps<Type, CharType>::substr(CharCount from, CharCount length) const
{
    auto first = utf8::advance(begin(), end(), from);
    return StringView{first, length < 0 ? end() : utf8::advance(first, end(), length)};
}

template <typename Type, typename CharType>
StringView StringOps<Type, CharType>::substr(ColumnCount from, ColumnCount length) const
{
    auto first = utf8::advance(begin(), end(), from);
    return StringView{first, length < 0 ? end() : utf8::advance(first, end(), length)};
}

inline String& operator+=(String& lhs, StringView rhs)
{
    lhs.append(rhs.data(), rhs.length());
    return lhs;
}

// Allocates once.
String operator+(StringView lhs, StringView rhs);

inline bool operator==(const StringView& lhs, const StringView& rhs)
{
    return lhs.length() == rhs.length() and
           (lhs.length() == 0 or memcmp(lhs.data(), rhs.data(), (size_t)(int)lhs.length()) == 0);
}

// Lexicographic over bytes taken as signed values, so every non-ASCII byte
// orders before every ASCII byte; a proper prefix orders first.
std::strong_ordering operator<=>(const StringView& lhs, const StringView& rhs);

inline size_t hash_value(const StringView& str)
{
    return fnv1a(str.data(), (size_t)(int)str.length());
}

inline size_t hash_value(const String& str)
{
    return fnv1a(str.data(), (size_t)(int)str.length());
}

template <>
inline constexpr bool IsHashCompatible<String, StringView> = true;

inline String operator""_str(const char* str, size_t len)
{
    return String{str, (int)len};
}

constexpr StringView operator""_sv(const char* str, size_t len)
{
    return StringView{str, (int)len};
}

} // namespace Jexmire
