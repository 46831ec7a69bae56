// Insert-mode completion: text forms of completer descriptions.

#include "insert_completer.hh"

namespace Jexmire
{

InsertCompleterDesc option_from_string(Meta::Type<InsertCompleterDesc>, StringView text)
{
    using Mode = InsertCompleterDesc::Mode;
    if (text.starts_with("option=")) return {Mode::Option, text.substr(ByteCount{7}).str()};
    for (auto [prefix, mode] :
         {std::pair{StringView{"word="}, Mode::Word}, std::pair{StringView{"line="}, Mode::Line}})
    {
        if (not text.starts_with(prefix)) continue;
        auto param = text.substr(prefix.length());
        if (param == "all" or param == "buffer") return {mode, param.str()};
    }
    if (text == "filename") return {Mode::Filename, {}};
    throw runtime_error(format("invalid completer description: '{}'", text));
}

String option_to_string(const InsertCompleterDesc& desc, Quoting)
{
    using Mode = InsertCompleterDesc::Mode;
    if (desc.mode == Mode::Filename) return "filename";
    StringView name = desc.mode == Mode::Word     ? "word="
                      : desc.mode == Mode::Option ? "option="
                                                  : "line=";
    return name + (desc.param ? StringView{*desc.param} : StringView{});
}

} // namespace Jexmire
