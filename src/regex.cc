// The Regex value: compilation into a shared program, named groups and the
// text form of regex-typed options. Depends on the compiler and string utils.
#include "regex.hh"

namespace Jexmire
{

Regex::Regex(StringView re, RegexCompileFlags flags)
    : m_impl{new Impl{compile_regex(re, flags)}}, m_str{re}
{
}

int Regex::named_capture_index(StringView name) const
{
    for (auto& capture : m_impl->named_captures)
        if (StringView{capture.name} == name) return static_cast<int>(capture.index);
    return -1;
}

String option_to_string(const Regex& re, Quoting quoting)
{
    switch (quoting)
    {
    case Quoting::Jexmire:
        return quote(re.str());
    case Quoting::Shell:
        return shell_quote(re.str());
    default:
        return re.str();
    }
}

Regex option_from_string(Meta::Type<Regex>, StringView str)
{
    return Regex{str, RegexCompileFlags::None};
}

} // namespace Jexmire
