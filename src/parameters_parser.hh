// Switches and positional parameters of commands and highlighters: the words
// of one invocation sorted against a descriptor, with the parameter errors and
// the help text of a switch table. Depends on strings, maps and the errors.
#pragma once

#include "array_view.hh"
#include "completion.hh"
#include "exception.hh"
#include "flags.hh"
#include "function.hh"
#include "hash_map.hh"
#include "optional.hh"
#include "string.hh"
#include "vector.hh"

namespace Jexmire
{

class Context;

using ParameterList = ConstArrayView<String>;

struct parameter_error : runtime_error
{
    using runtime_error::runtime_error;
};

struct unknown_option : parameter_error
{
    unknown_option(StringView name);
};

struct missing_option_value : parameter_error
{
    missing_option_value(StringView name);
};

struct wrong_argument_count : parameter_error
{
    wrong_argument_count() : parameter_error("wrong argument count") {}
};

// Completes the value of a switch: (context, prefix, cursor position).
using ArgCompleter = Function<Completions(const Context&, StringView, ByteCount)>;

struct SwitchDesc
{
    // Present exactly when the switch takes a value.
    Optional<ArgCompleter> arg_completer;
    String description;
};

// Switch names without the dash, in declaration (and help text) order.
using SwitchMap = HashMap<String, SwitchDesc, MemoryDomain::Commands>;

// The aligned help text of a switch table, one line per switch; empty for none.
String generate_switches_doc(const SwitchMap& switches);

struct ParameterDesc
{
    enum class Flags
    {
        None = 0,
        SwitchesOnlyAtStart = 1,
        SwitchesAsPositional = 2,
        IgnoreUnknownSwitches = 4
    };
    friend constexpr bool with_bit_ops(Meta::Type<Flags>) { return true; }
    static constexpr size_t none = (size_t)-1;

    SwitchMap switches = {};
    Flags flags = Flags::None;
    size_t min_positionals = 0;
    size_t max_positionals = none;
};

// The parameters of one invocation. Views the caller's words and descriptor,
// which must outlive it; switch values are views of the words.
struct ParametersParser
{
    enum class State
    {
        Switch,
        SwitchArgument,
        Positional
    };

    // Throws the first parameter error met (a repeated switch: runtime_error).
    // With `ignore_errors` nothing is thrown: bad switches and counts are
    // passed over and a missing value ends the parse.
    ParametersParser(ParameterList params, const ParameterDesc& desc, bool ignore_errors = false);

    // None when not given; the value, or an empty view for a switch without one.
    Optional<StringView> get_switch(StringView name) const;

    size_t positional_count() const { return m_positional_indices.size(); }

    // Index must be below positional_count().
    const String& operator[](size_t index) const { return m_params[m_positional_indices[index]]; }

    // The words from positional number `first` to the end of all the words,
    // switches included; empty when there are no more than `first` positionals.
    ConstArrayView<String> positionals_from(size_t first) const;

    struct iterator
    {
        using value_type = String;
        using difference_type = ptrdiff_t;

        const String& operator*() const { return (*m_parser)[m_index]; }
        iterator& operator++()
        {
            ++m_index;
            return *this;
        }
        iterator operator++(int)
        {
            auto copy = *this;
            ++m_index;
            return copy;
        }
        bool operator==(const iterator& other) const = default;

        const ParametersParser* m_parser;
        size_t m_index;
    };

    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, positional_count()}; }

    // The kind of the last word examined; meaningful once a word was examined.
    State state() const { return *m_state; }

private:
    ParameterList m_params;
    Vector<size_t, MemoryDomain::Commands> m_positional_indices;
    HashMap<String, StringView, MemoryDomain::Commands> m_switches;
    Optional<State> m_state;
};

} // namespace Jexmire
