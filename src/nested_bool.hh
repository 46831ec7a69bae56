// NestedBool: a flag that can be raised several times and stays true until
// lowered as often; ScopedSetBool raises it for the lifetime of a scope.
// Depends on nothing.
#pragma once

namespace Jexmire
{

struct NestedBool
{
    void set() { ++m_count; }
    void unset() { --m_count; }

    operator bool() const { return m_count > 0; }

    int m_count = 0;
};

// Raises the flag at construction and lowers it at destruction when
// `condition` is true; moving transfers that duty.
struct ScopedSetBool
{
    ScopedSetBool(NestedBool& nested_bool, bool condition = true)
        : m_nested_bool(nested_bool), m_condition(condition)
    {
        if (m_condition) m_nested_bool.set();
    }

    ScopedSetBool(ScopedSetBool&& other)
        : m_nested_bool(other.m_nested_bool), m_condition(other.m_condition)
    {
        other.m_condition = false;
    }

    ScopedSetBool(const ScopedSetBool&) = delete;
    ScopedSetBool& operator=(const ScopedSetBool&) = delete;

    ~ScopedSetBool()
    {
        if (m_condition) m_nested_bool.unset();
    }

    NestedBool& m_nested_bool;
    bool m_condition;
};

} // namespace Jexmire
