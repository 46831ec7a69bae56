// Options: declared settings with typed values, held per scope level by option
// managers chained from the global level down, read through the chain and
// reported to watchers when they change; the registry that declares them and
// keeps unset options alive until the end of the main-loop iteration.
// Depends on the option value syntax and the core containers.
#pragma once

#include "completion.hh"
#include "exception.hh"
#include "flags.hh"
#include "format.hh"
#include "hash_map.hh"
#include "memory.hh"
#include "option_types.hh"
#include "ranges.hh"
#include "string.hh"
#include "unique_ptr.hh"
#include "vector.hh"

#include <type_traits>

namespace Jexmire
{

class OptionManager;
class Context;

enum class OptionFlags : int
{
    None = 0,
    // Not offered by option-name completion.
    Hidden = 1,
};

constexpr bool with_bit_ops(Meta::Type<OptionFlags>)
{
    return true;
}

// The immutable descriptor of one declared option, owned by the registry for
// the whole session.
class OptionDesc
{
public:
    OptionDesc(String name, String docstring, OptionFlags flags)
        : m_name(std::move(name)), m_docstring(std::move(docstring)), m_flags(flags)
    {
    }

    const String& name() const { return m_name; }
    const String& docstring() const { return m_docstring; }
    OptionFlags flags() const { return m_flags; }

private:
    String m_name;
    String m_docstring;
    OptionFlags m_flags;
};

template <typename T>
class TypedOption;

// One option value at one level. Every operation that changes the value
// validates it first and tells the manager only when it really changed.
class Option : public UseMemoryDomain<MemoryDomain::Options>
{
public:
    virtual ~Option() = default;

    Option(const Option&) = delete;
    Option& operator=(const Option&) = delete;

    virtual String get_as_string(Quoting quoting) const = 0;
    virtual Vector<String> get_as_strings() const = 0;
    // The value for option-change hook parameters: "..." for compound values.
    virtual String get_desc_string() const = 0;
    virtual void set_from_strings(ConstArrayView<String> strings) = 0;
    virtual void add_from_strings(ConstArrayView<String> strings) = 0;
    virtual void remove_from_strings(ConstArrayView<String> strings) = 0;
    virtual void update(const Context& context) = 0;
    virtual bool has_same_value(const Option& other) const = 0;
    // A new option of the same class and value bound to `manager`; the
    // caller owns it.
    virtual Option* clone(OptionManager& manager) const = 0;

    OptionManager& manager() const { return m_manager; }
    const String& name() const { return m_desc.name(); }
    const String& docstring() const { return m_desc.docstring(); }
    OptionFlags flags() const { return m_desc.flags(); }

    template <typename T>
    bool is_of_type() const
    {
        return dynamic_cast<const TypedOption<T>*>(this) != nullptr;
    }

    // The typed accessors throw "option '<name>' is not of type '<type>'" when
    // the value type differs. The reference is valid until the option changes.
    template <typename T>
    const T& get() const
    {
        return typed<T>().get();
    }

    // In-place change without validation or notification.
    template <typename T>
    T& get_mutable()
    {
        return const_cast<TypedOption<T>&>(typed<T>()).get_mutable();
    }

    template <typename T>
    void set(const T& value, bool notify = true)
    {
        const_cast<TypedOption<T>&>(typed<T>()).set(value, notify);
    }

protected:
    Option(const OptionDesc& desc, OptionManager& manager) : m_manager(manager), m_desc(desc) {}

    OptionManager& m_manager;
    const OptionDesc& m_desc;

private:
    template <typename T>
    const TypedOption<T>& typed() const
    {
        if (auto* typed = dynamic_cast<const TypedOption<T>*>(this)) return *typed;
        throw runtime_error(
            format("option '{}' is not of type '{}'", name(), option_type_name(Meta::Type<T>{})));
    }
};

class OptionWatcher
{
public:
    virtual void on_option_changed(const Option& option) = 0;

protected:
    // Watchers are never destroyed through this interface.
    ~OptionWatcher() = default;
};

class option_not_found : public runtime_error
{
public:
    option_not_found(StringView name)
        : runtime_error(format("option not found: '{}'. Use declare-option first", name))
    {
    }
};

// The options of one scope level. Invariants: every held option has this
// manager; the root holds every declared option, other levels only those set
// at their level. A manager outlives its children and its watchers.
class OptionManager final : public OptionWatcher
{
public:
    using OptionMap = HashMap<StringView, UniquePtr<Option>, MemoryDomain::Options>;

    // An empty level, registered as a watcher of `parent`.
    OptionManager(OptionManager& parent);
    ~OptionManager();

    OptionManager(const OptionManager&) = delete;
    OptionManager& operator=(const OptionManager&) = delete;

    // Moves the level under `parent`; nobody is told.
    void reparent(OptionManager& parent);

    // The option at this level or the nearest ancestor; throws option_not_found.
    Option& operator[](StringView name);
    const Option& operator[](StringView name) const;

    // This level's own option, first copied from the nearest ancestor when
    // missing; throws option_not_found.
    Option& get_local_option(StringView name);

    // Drops this level's own value (to the registry's trash, so references
    // stay valid until the main loop clears it); watchers are told when the
    // visible value changes. Only for levels with a parent.
    void unset_option(StringView name);

    // The options visible here over at most three levels (this one, its
    // parent, its grandparent), each name once with the innermost value,
    // outermost first. Lazy: invalid once one of those levels changes.
    auto flatten_options() const
    {
        return FlattenedMaps<OptionMap>{
                   {m_parent and m_parent->m_parent ? &m_parent->m_parent->m_options : nullptr,
                    m_parent ? &m_parent->m_options : nullptr, &m_options}} |
               transform([](const auto& item) -> const UniquePtr<Option>& { return item.value; });
    }

    // Duplicates are allowed: a watcher registered twice is told twice.
    void register_watcher(OptionWatcher& watcher) const;
    // Removes the first occurrence; the watcher must be registered.
    void unregister_watcher(OptionWatcher& watcher) const;

    void on_option_changed(const Option& option) override;

private:
    OptionManager();
    friend class Scope;
    friend class OptionsRegistry;

    OptionMap m_options;
    OptionManager* m_parent = nullptr;
    mutable Vector<OptionWatcher*, MemoryDomain::Options> m_watchers;
};

// An option of value type T. Changes go through set and the string
// operations, which validate, compare and notify; get_mutable bypasses all
// three.
template <typename T>
class TypedOption : public Option
{
public:
    TypedOption(OptionManager& manager, const OptionDesc& desc, const T& value)
        : Option(desc, manager), m_value(value)
    {
    }

    String get_as_string(Quoting quoting) const override
    {
        return option_to_string(m_value, quoting);
    }

    Vector<String> get_as_strings() const override { return option_to_strings(m_value); }

    String get_desc_string() const override
    {
        if constexpr (std::is_same_v<T, int> or std::is_same_v<T, bool> or
                      std::is_same_v<T, String>)
            return option_to_string(m_value);
        else
            return "...";
    }

    void set_from_strings(ConstArrayView<String> strings) override
    {
        set(option_from_strings(Meta::Type<T>{}, strings), true);
    }

    // Without a validator the change happens in place, so a list reduction
    // keeps the removals made before a bad text.
    void add_from_strings(ConstArrayView<String> strings) override
    {
        if (option_add_from_strings(m_value, strings)) notify();
    }

    void remove_from_strings(ConstArrayView<String> strings) override
    {
        if (option_remove_from_strings(m_value, strings)) notify();
    }

    void update(const Context& context) override { option_update(m_value, context); }

    bool has_same_value(const Option& other) const override
    {
        auto* typed = dynamic_cast<const TypedOption<T>*>(&other);
        return typed and typed->m_value == m_value;
    }

    virtual void validate(const T&) const {}

    void set(T value, bool notify_change)
    {
        validate(value);
        if (value == m_value) return;
        m_value = std::move(value);
        if (notify_change) notify();
    }

    const T& get() const { return m_value; }
    T& get_mutable() { return m_value; }

protected:
    void notify() { m_manager.on_option_changed(*this); }

    // Computes the change on a copy, validates it, then stores it: any error
    // leaves the value as it was.
    template <typename Change>
    void checked_change(Change change, ConstArrayView<String> strings)
    {
        T value = m_value;
        const bool changed = change(value, strings);
        validate(value);
        m_value = std::move(value);
        if (changed) notify();
    }

    T m_value;
};

template <typename T>
using OptionValidator = void (*)(const T&);

// GCC takes the class-level delete that releases an option whose construction
// threw for a mismatch with the global new inside the class-level new.
#if defined(__GNUC__) and not defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
template <typename OptionType, typename... Args>
UniquePtr<OptionType> make_option(Args&&... args)
{
    return UniquePtr<OptionType>{new OptionType(std::forward<Args>(args)...)};
}
#if defined(__GNUC__) and not defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <typename T, OptionValidator<T> validator = nullptr>
class TypedCheckedOption final : public TypedOption<T>
{
public:
    using TypedOption<T>::TypedOption;

    void add_from_strings(ConstArrayView<String> strings) override
    {
        if constexpr (validator == nullptr)
            TypedOption<T>::add_from_strings(strings);
        else
            this->checked_change([](T& value, ConstArrayView<String> texts)
                                 { return option_add_from_strings(value, texts); },
                                 strings);
    }

    void remove_from_strings(ConstArrayView<String> strings) override
    {
        if constexpr (validator == nullptr)
            TypedOption<T>::remove_from_strings(strings);
        else
            this->checked_change([](T& value, ConstArrayView<String> texts)
                                 { return option_remove_from_strings(value, texts); },
                                 strings);
    }

    void validate(const T& value) const override
    {
        if constexpr (validator != nullptr) validator(value);
    }

    Option* clone(OptionManager& manager) const override
    {
        return make_option<TypedCheckedOption>(manager, this->m_desc, this->m_value).release();
    }
};

// The one place where options are declared. Descriptors are never removed:
// option maps key on views of their names.
class OptionsRegistry
{
public:
    OptionsRegistry(OptionManager& global_manager) : m_global_manager(global_manager) {}

    OptionsRegistry(const OptionsRegistry&) = delete;
    OptionsRegistry& operator=(const OptionsRegistry&) = delete;

    // Declares `name` with the global value `value` (not validated), or
    // returns the existing global option when it has the same value type and
    // flags. Throws "name '<name>' contains char out of [a-zA-Z0-9_]" or
    // "option '<name>' already declared with different type or flags" and
    // then declares nothing.
    template <typename T, OptionValidator<T> validator = nullptr>
    Option& declare_option(StringView name, StringView docstring, const T& value,
                           OptionFlags flags = OptionFlags::None)
    {
        check_option_name(name);
        auto& options = m_global_manager.m_options;
        if (auto it = options.find(name); it != options.end())
        {
            Option& existing = *it->value;
            if (existing.is_of_type<T>() and existing.flags() == flags) return existing;
            throw runtime_error(
                format("option '{}' already declared with different type or flags", name));
        }

        const String type_name = option_type_name(Meta::Type<T>{});
        String doc = docstring.empty() ? format("[{}]", type_name)
                                       : format("[{}] - {}", type_name, docstring);
        m_descs.emplace_back(new OptionDesc{name.str(), std::move(doc), flags});
        const OptionDesc& desc = *m_descs.back();
        auto option = make_option<TypedCheckedOption<T, validator>>(m_global_manager, desc, value);
        Option& result = *option;
        options.insert({desc.name(), std::move(option)});
        return result;
    }

    // Null when no option of that name was declared.
    const OptionDesc* option_desc(StringView name) const;
    bool option_exists(StringView name) const { return option_desc(name) != nullptr; }

    // Names of the options that are not hidden, ranked against the text
    // before the cursor (the whole prefix when the cursor is outside it).
    CandidateList complete_option_name(StringView prefix, ByteCount cursor_pos) const;

    void move_to_trash(UniquePtr<Option>&& option) { m_option_trash.push_back(std::move(option)); }
    // Destroys the trashed options in the order they came.
    void clear_option_trash();

private:
    static void check_option_name(StringView name);

    OptionManager& m_global_manager;
    Vector<UniquePtr<const OptionDesc>, MemoryDomain::Options> m_descs;
    Vector<UniquePtr<Option>, MemoryDomain::Undefined> m_option_trash;
};

} // namespace Jexmire
