// Sorting the words of one invocation into switches and positionals, and the
// help text of a switch table.
#include "parameters_parser.hh"

#include "format.hh"

namespace Jexmire
{

unknown_option::unknown_option(StringView name)
    : parameter_error(format("unknown option '{}'", name))
{
}

missing_option_value::missing_option_value(StringView name)
    : parameter_error(format("missing value for option '{}'", name))
{
}

ParametersParser::ParametersParser(ParameterList params, const ParameterDesc& desc,
                                   bool ignore_errors)
    : m_params(params)
{
    using Flags = ParameterDesc::Flags;
    const bool ignore_unknown = (bool)(desc.flags & Flags::IgnoreUnknownSwitches);
    // With SwitchesAsPositional this holds from the first word, so even "--" is kept as a
    // positional.
    bool only_positionals = (bool)(desc.flags & Flags::SwitchesAsPositional);
    // Parallel to desc.switches: the index found for a name is also its slot here.
    Vector<bool, MemoryDomain::Commands> seen(desc.switches.size(), false);

    for (size_t i = 0; i < params.size(); ++i)
    {
        const String& word = params[i];
        // Under IgnoreUnknownSwitches "--" does not end the switches; it goes on to the lookup
        // below and, if no switch matches, becomes a positional.
        if (not only_positionals and not ignore_unknown and word == "--")
        {
            m_state = State::Switch;
            only_positionals = true;
            continue;
        }
        if (not only_positionals and not word.empty() and word[ByteCount{0}] == '-')
        {
            const StringView name = word.substr(ByteCount{1});
            const int index = desc.switches.find_index(name);
            if (index >= 0)
            {
                m_state = State::Switch;
                if (seen[index])
                {
                    if (ignore_errors) continue;
                    throw runtime_error(format("switch '-{}' specified more than once", name));
                }
                seen[index] = true;

                StringView value;
                if (desc.switches.item(index).value.arg_completer)
                {
                    // The missing switch is not recorded in m_switches, and the state stays Switch
                    // rather than SwitchArgument.
                    if (i + 1 == params.size())
                    {
                        if (ignore_errors) break;
                        throw missing_option_value(name);
                    }
                    // The next word is taken whatever it looks like, so a leading dash or "--"
                    // there is still the value.
                    m_state = State::SwitchArgument;
                    value = params[++i];
                }
                m_switches.insert({String{name}, value});
                continue;
            }
            if (not ignore_unknown)
            {
                m_state = State::Switch;
                if (ignore_errors) continue;
                throw unknown_option(word);
            }
        }
        // Indices are kept rather than words so that positionals_from can slice the original list.
        m_positional_indices.push_back(i);
        m_state = State::Positional;
        // From the first positional on, words with a dash are positionals too.
        if (desc.flags & Flags::SwitchesOnlyAtStart) only_positionals = true;
    }

    if (not ignore_errors and
        (positional_count() < desc.min_positionals or positional_count() > desc.max_positionals))
        throw wrong_argument_count();
}

Optional<StringView> ParametersParser::get_switch(StringView name) const
{
    auto it = m_switches.find(name);
    if (it == m_switches.end()) return {};
    return it->value;
}

ConstArrayView<String> ParametersParser::positionals_from(size_t first) const
{
    if (first >= positional_count()) return {};
    // For the words "x -b y z", with -b taking no value, the indices are 0, 2, 3: first = 1 gives
    // "y z", while first = 0 gives all four words, -b included.
    return m_params.subrange(m_positional_indices[first]);
}

String generate_switches_doc(const SwitchMap& switches)
{
    // The 5 is the length of "<arg>". With "add" (width 3) and "to" taking a value (width 7), the
    // paddings are 5 and 1 spaces, so both descriptions start after 10 columns.
    auto width_of = [](const auto& item)
    { return (int)item.key.column_length() + (item.value.arg_completer ? 5 : 0); };
    int widest = 0;
    for (const auto& item : switches) widest = std::max(widest, width_of(item));

    String doc;
    for (const auto& item : switches)
        doc += format("-{} {}{}{}\n", item.key, item.value.arg_completer ? "<arg>" : "",
                      String{' ', CharCount{widest - width_of(item) + 1}}, item.value.description);
    return doc;
}

} // namespace Jexmire
