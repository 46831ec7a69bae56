// Dynamic regexes: the pattern getters, the capture faces resolved against
// each pattern, and the embedded regex highlighter reset only on change.

#include "highlighters/dynamic_regex_highlighter.hh"

#include "command_manager.hh"
#include "context.hh"
#include "debug.hh"
#include "format.hh"
#include "option_manager.hh"
#include "scope.hh"
#include "string_utils.hh"

#include <algorithm>

namespace Jexmire
{

namespace
{

using CaptureFaces = Vector<std::pair<String, FaceSpec>, MemoryDomain::Highlight>;

// The capture texts resolved against a pattern; empty when one names no
// capture of it.
struct FacesResolver
{
    FacesSpec operator()(const Regex& regex) const
    {
        FacesSpec result;
        for (const auto& [capture, face] : faces)
        {
            int index = -1;
            // A text that reads as a number is taken as the index and anything else is looked up
            // as a name, so "2" never reaches the name lookup. A negative number fails the test
            // below just as an unknown name does.
            if (auto number = str_to_int_ifp(capture))
                index = *number;
            else
                index = regex.named_capture_index(capture);
            if (index < 0)
            {
                write_to_debug_buffer(format("Error while evaluating dynamic regex expression "
                                             "faces, {} is neither a capture index nor a capture "
                                             "name",
                                             capture));
                // One bad capture also discards the faces resolved before it, and do_highlight
                // draws nothing when the list is empty.
                return {};
            }
            result.emplace_back((size_t)index, face);
        }
        return result;
    }

    CaptureFaces faces;
};

// Reads the option at every run, so a changed value is picked up without rebuilding the
// highlighter. The factory has checked that the global option of this name holds a Regex.
struct OptionRegexGetter
{
    Regex operator()(const Context& context) const
    {
        return context.options()[option_name].get<Regex>();
    }

    String option_name;
};

struct ExpressionRegexGetter
{
    Regex operator()(const Context& context) const
    {
        try
        {
            const String pattern = expand(expression, context, ShellContext{});
            return pattern.empty() ? Regex{} : Regex{pattern};
        }
        catch (runtime_error& error)
        {
            write_to_debug_buffer(
                format("Error while evaluating dynamic regex expression: {}", error.what()));
            // The error ends here as an empty pattern, which do_highlight treats as nothing to
            // draw, so the redraw goes on.
            return Regex{};
        }
    }

    String expression;
};

template <typename RegexGetter>
class DynamicRegexHighlighter : public Highlighter
{
public:
    // The embedded highlighter starts with an empty pattern and is not run until do_highlight has
    // reset it with a real one.
    DynamicRegexHighlighter(RegexGetter get_regex, FacesResolver resolve_faces)
        : Highlighter{HighlightPass::Colorize}, m_get_regex{std::move(get_regex)},
          m_resolve_faces{std::move(resolve_faces)}, m_highlighter{Regex{}, FacesSpec{}}
    {
    }

private:
    void do_highlight(HighlightContext context, DisplayBuffer& display_buffer,
                      BufferRange range) override
    {
        Regex regex = m_get_regex(context.context);
        // An empty pattern skips the resolver, which would otherwise report named captures as
        // unknown at each redraw.
        FacesSpec faces = regex.str().empty() ? FacesSpec{} : m_resolve_faces(regex);
        if (regex.str() != m_last_regex.str() or faces != m_last_face)
        {
            m_last_regex = std::move(regex);
            m_last_face = std::move(faces);
            // The empty pattern is remembered before leaving, though the embedded highlighter
            // keeps its old one. Going from "foo" to empty and back to "foo" therefore counts as
            // two changes, and the second resets it again.
            if (m_last_regex.str().empty()) return;
            m_highlighter.reset(m_last_regex, m_last_face);
        }
        if (not m_last_regex.str().empty() and not m_last_face.empty())
            m_highlighter.highlight(context, display_buffer, range);
    }

    Regex m_last_regex;
    RegexGetter m_get_regex;
    FacesSpec m_last_face;
    FacesResolver m_resolve_faces;
    RegexHighlighter m_highlighter;
};

} // namespace

UniquePtr<Highlighter> create_dynamic_regex_highlighter(HighlighterParameters params, Highlighter*)
{
    if (params.size() < 2) throw runtime_error("wrong parameter count");

    FacesResolver resolver;
    for (const String& face_desc : params.subrange(1))
    {
        // The first colon splits the text, so "1:red" gives capture "1" and face "red". Captures
        // can only be checked at each run, once the pattern is known.
        const char* colon = std::find(face_desc.begin(), face_desc.end(), ':');
        if (colon == face_desc.end())
            throw runtime_error(
                format("wrong face spec: '{}' expected <capture>:<facespec>", face_desc));
        resolver.faces.emplace_back(String{face_desc.begin(), colon},
                                    parse_face({colon + 1, face_desc.end()}));
    }

    const String& expression = params[0];
    CommandParser parser{expression};
    auto token = parser.read_token(true);
    // The direct getter needs an expression that is one option expansion with nothing after it. It
    // spares expanding to text and building a new Regex from it at every run, which the other
    // getter does.
    if (token and parser.done() and token->type == Token::Type::OptionExpand and
        GlobalScope::instance().options()[token->content].is_of_type<Regex>())
        return make_unique_ptr<DynamicRegexHighlighter<OptionRegexGetter>>(
            OptionRegexGetter{token->content}, std::move(resolver));

    return make_unique_ptr<DynamicRegexHighlighter<ExpressionRegexGetter>>(
        ExpressionRegexGetter{expression}, std::move(resolver));
}

} // namespace Jexmire
