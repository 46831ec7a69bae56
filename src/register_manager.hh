// Registers: program-wide lists of strings under one-character names (with
// long names for the punctuation ones). Stored, history (most recent first,
// no duplicates), dynamic (computed from the context) and null registers
// share one interface; the register manager owns them all.
#pragma once

#include "array_view.hh"
#include "completion.hh"
#include "exception.hh"
#include "hash_map.hh"
#include "nested_bool.hh"
#include "singleton.hh"
#include "string.hh"
#include "unicode.hh"
#include "unique_ptr.hh"
#include "vector.hh"

#include <utility>

namespace Jexmire
{

class Context;

// `get` never yields an empty list: an empty register reads as one empty
// string. Its view stays valid until the register is next set (or, for a
// dynamic register, next read).
class Register
{
public:
    virtual ~Register() = default;

    // `restoring` is true when saved content is being put back.
    virtual void set(Context& context, ConstArrayView<String> values, bool restoring = false) = 0;
    virtual ConstArrayView<String> get(const Context& context) = 0;
    // The value that belongs to the main selection.
    virtual const String& get_main(const Context& context, size_t main_index) = 0;

    using RestoreInfo = Vector<String, MemoryDomain::Registers>;
    RestoreInfo save(const Context& context);
    void restore(Context& context, const RestoreInfo& info);

    // While raised, setting runs no RegisterModified hook.
    NestedBool& modified_hook_disabled() { return m_disable_modified_hook; }

protected:
    NestedBool m_disable_modified_hook;
};

// Holds what it was set to; runs RegisterModified with its name when set.
class StaticRegister : public Register
{
public:
    explicit StaticRegister(String name) : m_name(std::move(name)) {}

    void set(Context& context, ConstArrayView<String> values, bool restoring = false) override;
    ConstArrayView<String> get(const Context& context) override;
    const String& get_main(const Context& context, size_t main_index) override;

protected:
    void run_modified_hook(Context& context);

    String m_name;
    Vector<String, MemoryDomain::Registers> m_content;
};

// Most recent first, at most 1000 entries; setting moves the values to the
// front and drops their older copies. Restoring puts saved content back as it
// was, without its empty strings.
class HistoryRegister : public StaticRegister
{
public:
    using StaticRegister::StaticRegister;

    static constexpr size_t max_size = 1000;

    void set(Context& context, ConstArrayView<String> values, bool restoring = false) override;
    const String& get_main(const Context& context, size_t main_index) override;
};

// Content computed by `getter` at every read; setting calls `setter` and runs
// no hook.
template <typename Getter, typename Setter>
class DynamicRegister : public StaticRegister
{
public:
    DynamicRegister(String name, Getter getter, Setter setter)
        : StaticRegister(std::move(name)), m_getter(std::move(getter)), m_setter(std::move(setter))
    {
    }

    void set(Context& context, ConstArrayView<String> values, bool) override
    {
        m_setter(context, values);
    }

    ConstArrayView<String> get(const Context& context) override
    {
        auto content = m_getter(context);
        m_content.clear();
        for (auto& value : content) m_content.push_back(std::move(value));
        return StaticRegister::get(context);
    }

private:
    Getter m_getter;
    Setter m_setter;
};

// A read-only dynamic register: setting throws "this register is not
// assignable".
template <typename Getter>
UniquePtr<Register> make_dyn_reg(String name, Getter getter)
{
    auto setter = [](Context&, ConstArrayView<String>)
    { throw runtime_error("this register is not assignable"); };
    return UniquePtr<Register>{
        new DynamicRegister<Getter, decltype(setter)>{std::move(name), std::move(getter), setter}};
}

// Always one empty string; setting does nothing.
class NullRegister : public Register
{
public:
    void set(Context&, ConstArrayView<String>, bool = false) override {}
    ConstArrayView<String> get(const Context&) override;
    const String& get_main(const Context&, size_t) override;
};

class RegisterManager : public Singleton<RegisterManager>
{
public:
    // By lower-cased character; "no such register: '<c>'".
    Register& operator[](Codepoint c) const;
    // A one-byte name as its character, else a long name such as "slash".
    Register& operator[](StringView name) const;

    // Installs `reg` under `c` as given, replacing any register there.
    void add_register(Codepoint c, UniquePtr<Register> reg);

    // Long names only, best match first.
    CandidateList complete_register_name(StringView prefix, ByteCount cursor_pos) const;

    auto begin() const { return m_registers.begin(); }
    auto end() const { return m_registers.end(); }

private:
    HashMap<Codepoint, UniquePtr<Register>, MemoryDomain::Registers> m_registers;
};

// Installs the built-in registers; once, after the manager exists.
void register_registers();

} // namespace Jexmire
