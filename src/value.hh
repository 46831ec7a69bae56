// Value: a type-erased, move-only box for one value of any type, and ValueMap,
// the per-object store of such boxes that components key by their ValueId.
// Depends on errors, memory accounting, the hash map and UniquePtr.
#pragma once

#include "exception.hh"
#include "hash_map.hh"
#include "memory.hh"
#include "unique_ptr.hh"

#include <type_traits>
#include <typeinfo>
#include <utility>

namespace Jexmire
{

// Thrown by Value::as when the box is empty or holds another type.
struct bad_value_cast : logic_error
{
};

template <typename T>
struct TypeTag
{
};

template <typename T>
constexpr bool is_type_tag = false;
template <typename T>
constexpr bool is_type_tag<TypeTag<T>> = true;

struct Value;

// Anything a Value can box: not a Value itself, nor a type tag.
template <typename T>
concept Boxable = not std::is_same_v<std::decay_t<T>, Value> and not is_type_tag<std::decay_t<T>>;

// Empty, or owns exactly one model holding the value. Not copyable; moving
// leaves the source empty.
struct Value
{
    Value() = default;

    template <Boxable T>
    Value(T&& val) : m_value{new Model<std::decay_t<T>>{std::forward<T>(val)}}
    {
    }

    template <typename T, typename... Args>
    Value(TypeTag<T>, Args&&... args) : m_value{new Model<T>{std::forward<Args>(args)...}}
    {
    }

    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    Value(Value&&) = default;
    Value& operator=(Value&&) = default;

    explicit operator bool() const { return (bool)m_value; }

    template <typename T>
    bool is_a() const
    {
        return m_value and m_value->type() == typeid(T);
    }

    template <typename T>
    T& as()
    {
        if (not is_a<T>()) throw bad_value_cast{};
        return static_cast<Model<T>*>(m_value.get())->m_content;
    }

    template <typename T>
    const T& as() const
    {
        return const_cast<Value*>(this)->as<T>();
    }

private:
    struct Concept
    {
        virtual ~Concept() = default;
        virtual const std::type_info& type() const = 0;
    };

    template <typename T>
    struct Model : Concept, UseMemoryDomain<MemoryDomain::Values>
    {
        template <typename... Args>
        Model(Args&&... args) : m_content(std::forward<Args>(args)...)
        {
        }

        const std::type_info& type() const override { return typeid(T); }

        T m_content;
    };

    UniquePtr<Concept> m_value;
};

enum class ValueId : int
{
};

// A new id on each call: 0 first, then 1, 2, ...
ValueId get_free_value_id();

using ValueMap = HashMap<ValueId, Value, MemoryDomain::Values>;

} // namespace Jexmire
