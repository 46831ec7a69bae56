// Registers: the register kinds, the manager's lookups and the built-in set.
#include "register_manager.hh"

#include "context.hh"
#include "exception.hh"
#include "format.hh"
#include "hook_manager.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

// A function-local static, so that registers without content can hand out a reference to it, or a
// view of one element, that outlives the call.
const String& empty_string()
{
    static const String empty;
    return empty;
}

// The history register '\\' has no long name here, so it is reached by its character alone.
const HashMap<StringView, Codepoint, MemoryDomain::Registers> reg_names = {
    {"slash", '/'},   {"dquote", '"'}, {"pipe", '|'}, {"caret", '^'},      {"arobase", '@'},
    {"percent", '%'}, {"dot", '.'},    {"hash", '#'}, {"underscore", '_'}, {"colon", ':'},
};

String register_name(Codepoint c)
{
    return String{c, CharCount{1}};
}

} // namespace

Register::RestoreInfo Register::save(const Context& context)
{
    // Copies the values, since the view from `get` may end at the next set. An empty register
    // saves as one empty string, because that is what `get` yields for it.
    RestoreInfo info;
    for (const String& value : get(context)) info.push_back(value);
    return info;
}

// Goes through the virtual `set`, so RegisterModified runs unless the caller has raised
// `modified_hook_disabled`.
void Register::restore(Context& context, const RestoreInfo& info)
{
    set(context, info, true);
}

void StaticRegister::run_modified_hook(Context& context)
{
    if (not m_disable_modified_hook)
        context.hooks().run_hook(Hook::RegisterModified, m_name, context);
}

void StaticRegister::set(Context& context, ConstArrayView<String> values, bool)
{
    m_content = {values.begin(), values.end()};
    run_modified_hook(context);
}

ConstArrayView<String> StaticRegister::get(const Context&)
{
    // Callers index the result without checking for emptiness, so an empty content is shown as one
    // empty string and is not stored as such.
    if (m_content.empty()) return ConstArrayView<String>(&empty_string(), 1);
    return m_content;
}

const String& StaticRegister::get_main(const Context& context, size_t main_index)
{
    const ConstArrayView<String> values = get(context);
    // Selections beyond the last value share it: with values {a, b}, index 0 gives a and index 5
    // gives b. The subtraction cannot wrap, because `get` yields at least one value.
    return values[std::min(main_index, values.size() - 1)];
}

void HistoryRegister::set(Context& context, ConstArrayView<String> values, bool restoring)
{
    if (restoring)
    {
        // Replaces the content instead of merging it. The empty string that `save` records for an
        // empty register must not stay as an entry, hence the erase below.
        m_content = {values.begin(), values.end()};
        run_modified_hook(context);
        m_content.erase(std::remove(m_content.begin(), m_content.end(), String{}), m_content.end());
        return;
    }

    // Goes from last to first so that the values keep their order at the front: setting {a, b} on
    // {c, b} gives {b, c}, then {a, b, c}.
    for (auto it = values.end(); it != values.begin();)
    {
        const String& value = *--it;
        m_content.erase(std::remove(m_content.begin(), m_content.end(), value), m_content.end());
        m_content.insert(m_content.begin(), value);
    }
    // The oldest entries are at the end, so cutting the tail drops those first.
    if (m_content.size() > max_size) m_content.resize(max_size);
    run_modified_hook(context);
}

const String& HistoryRegister::get_main(const Context&, size_t)
{
    // The index is ignored: each selection gets the most recent entry, not the one at its own
    // position in the history.
    return m_content.empty() ? empty_string() : m_content.front();
}

ConstArrayView<String> NullRegister::get(const Context&)
{
    return ConstArrayView<String>(&empty_string(), 1);
}

const String& NullRegister::get_main(const Context&, size_t)
{
    return empty_string();
}

Register& RegisterManager::operator[](Codepoint c) const
{
    // Lookups fold case but `add_register` does not, so a register installed under an upper-case
    // character could not be found here.
    c = to_lower(c);
    auto it = m_registers.find(c);
    if (it == m_registers.end())
        throw runtime_error(format("no such register: '{}'", register_name(c)));
    return *it->value;
}

Register& RegisterManager::operator[](StringView name) const
{
    // The cast through unsigned char keeps a byte above 127 from turning into a negative value. A
    // character of several bytes is looked up as a long name instead.
    if (name.length() == 1) return (*this)[(Codepoint)(unsigned char)name[ByteCount{0}]];

    auto it = reg_names.find(name);
    if (it == reg_names.end()) throw runtime_error(format("no such register: '{}'", name));
    return (*this)[it->value];
}

void RegisterManager::add_register(Codepoint c, UniquePtr<Register> reg)
{
    // Replacing a register destroys the old one, so references obtained earlier from operator[]
    // must not be kept across this call.
    m_registers[c] = std::move(reg);
}

CandidateList RegisterManager::complete_register_name(StringView prefix, ByteCount cursor_pos) const
{
    Vector<StringView> names;
    for (auto& item : reg_names) names.push_back(item.key);
    return complete(prefix, cursor_pos, names);
}

void register_registers()
{
    RegisterManager& registers = RegisterManager::instance();

    for (Codepoint c = 'a'; c <= 'z'; ++c)
        registers.add_register(c, UniquePtr<Register>{new StaticRegister{register_name(c)}});
    for (Codepoint c : {'"', '^', '@'})
        registers.add_register(c, UniquePtr<Register>{new StaticRegister{register_name(c)}});
    for (Codepoint c : {'/', '|', ':', '\\'})
        registers.add_register(c, UniquePtr<Register>{new HistoryRegister{register_name(c)}});

    registers.add_register(
        '%', make_dyn_reg("%", [](const Context& context)
                          { return Vector<String>{context.buffer().display_name()}; }));
    registers.add_register(
        '.', make_dyn_reg(".", [](const Context& context)
                          { return const_cast<Context&>(context).selections_content(); }));
    registers.add_register('#', make_dyn_reg("#",
                                             [](const Context& context)
                                             {
                                                 // Three selections give "1", "2" and "3", so each
                                                 // selection finds its own number at its index.
                                                 const size_t count = context.selections().size();
                                                 Vector<String> numbers;
                                                 for (size_t i = 1; i <= count; ++i)
                                                     numbers.push_back(format("{}", i));
                                                 return numbers;
                                             }));

    for (size_t i = 0; i < 10; ++i)
    {
        // `i` is captured by value because the lambda outlives the loop. A selection without that
        // capture contributes an empty string, which keeps values and selections aligned by index.
        auto getter = [i](const Context& context)
        {
            Vector<String> captures;
            for (const Selection& sel : context.selections())
                captures.push_back(i < sel.captures().size() ? sel.captures()[i] : String{});
            return captures;
        };
        auto setter = [i](Context& context, ConstArrayView<String> values)
        {
            // With no values, `values.size() - 1` below would wrap around.
            if (values.empty()) return;
            size_t index = 0;
            for (Selection& sel : context.selections())
            {
                auto& captures = sel.captures();
                if (captures.size() < i + 1) captures.resize(i + 1);
                // Selections past the last value reuse it: {a, b} over three selections stores a,
                // b, b.
                captures[i] = values[std::min(index++, values.size() - 1)];
            }
        };
        registers.add_register(
            '0' + i, UniquePtr<Register>{new DynamicRegister<decltype(getter), decltype(setter)>{
                         register_name('0' + i), getter, setter}});
    }

    registers.add_register('_', UniquePtr<Register>{new NullRegister});
}

} // namespace Jexmire
