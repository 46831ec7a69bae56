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

// --- the completer ---------------------------------------------------------

#include "changes.hh"
#include "command_manager.hh"
#include "context.hh"
#include "debug.hh"
#include "face_registry.hh"
#include "hook_manager.hh"
#include "scope.hh"
#include "utf8.hh"

namespace Jexmire
{

std::strong_ordering operator<=>(const InsertCompletion::Candidate& lhs,
                                 const InsertCompletion::Candidate& rhs)
{
    const StringView a = lhs.completion, b = rhs.completion;
    const ByteCount common = std::min(a.length(), b.length());
    for (ByteCount i = 0; i < common; ++i)
    {
        if (a[i] != b[i]) return (signed char)a[i] <=> (signed char)b[i];
    }
    return a.length() <=> b.length();
}

template <bool require_slash>
InsertCompletion complete_filename(const SelectionList&, const OptionManager&, const FaceRegistry&)
{
    return {};
}
template <bool other_buffers>
InsertCompletion complete_word(const SelectionList&, const OptionManager&, const FaceRegistry&)
{
    return {};
}
template <bool other_buffers>
InsertCompletion complete_line(const SelectionList&, const OptionManager&, const FaceRegistry&)
{
    return {};
}
InsertCompletion complete_option(const SelectionList&, const OptionManager&, const FaceRegistry&,
                                 StringView)
{
    return {};
}

template InsertCompletion complete_filename<false>(const SelectionList&, const OptionManager&,
                                                   const FaceRegistry&);
template InsertCompletion complete_filename<true>(const SelectionList&, const OptionManager&,
                                                  const FaceRegistry&);
template InsertCompletion complete_word<false>(const SelectionList&, const OptionManager&,
                                               const FaceRegistry&);
template InsertCompletion complete_word<true>(const SelectionList&, const OptionManager&,
                                              const FaceRegistry&);
template InsertCompletion complete_line<false>(const SelectionList&, const OptionManager&,
                                               const FaceRegistry&);
template InsertCompletion complete_line<true>(const SelectionList&, const OptionManager&,
                                              const FaceRegistry&);

InsertCompleter::InsertCompleter(Context& context)
    : m_context{context}, m_options{context.scope(false).options()},
      m_faces{context.scope(false).faces()}
{
    m_options.register_watcher(*this);
}

InsertCompleter::~InsertCompleter()
{
    m_options.unregister_watcher(*this);
}

void InsertCompleter::update(bool allow_implicit)
{
    m_enabled = allow_implicit;
    if (m_explicit_completer and try_complete(m_explicit_completer)) return;
    reset();
    setup_ifn();
}

bool InsertCompleter::has_candidate_selected() const
{
    return m_completions.is_valid() and m_current_candidate >= 0 and
           m_current_candidate < (int)m_completions.candidates.size() - 1;
}

void InsertCompleter::try_accept()
{
    if (has_candidate_selected()) reset();
}

template <typename Func>
bool InsertCompleter::try_complete(Func&& complete_func)
{
    const SelectionList& selections = m_context.selections(true);
    reset();
    try
    {
        m_completions = complete_func(selections, m_options, m_faces);
    }
    catch (runtime_error& error)
    {
        write_to_debug_buffer(format("error while trying to run completer: {}", error.what()));
        return false;
    }
    if (not m_completions.is_valid()) return false;

    m_current_candidate = (int)m_completions.candidates.size();
    menu_show();
    const Buffer& buffer = selections.buffer();
    m_completions.candidates.push_back(
        {buffer.string(m_completions.begin, m_completions.end), "", DisplayLine{}});
    return true;
}

bool InsertCompleter::try_complete(CompleteFunc* complete_func)
{
    return try_complete([complete_func](const SelectionList& selections,
                                        const OptionManager& options, const FaceRegistry& faces)
                        { return complete_func(selections, options, faces); });
}

bool InsertCompleter::setup_ifn()
{
    using Mode = InsertCompleterDesc::Mode;
    if (not m_enabled) return false;
    if (m_completions.is_valid()) return true;

    for (const InsertCompleterDesc& desc : m_options["completers"].get<InsertCompleterDescList>())
    {
        const bool all = desc.param and *desc.param == "all";
        bool found = false;
        switch (desc.mode)
        {
        case Mode::Filename: found = try_complete(complete_filename<true>); break;
        case Mode::Option:
        {
            const String name = desc.param ? *desc.param : String{};
            found = try_complete(
                [&name](const SelectionList& selections, const OptionManager& options,
                        const FaceRegistry& faces)
                { return complete_option(selections, options, faces, name); });
            break;
        }
        case Mode::Word: found = try_complete(all ? complete_word<true> : complete_word<false>); break;
        case Mode::Line: found = try_complete(all ? complete_line<true> : complete_line<false>); break;
        }
        if (found) return true;
    }
    return false;
}

void InsertCompleter::menu_show()
{
    // The menu belongs to the client; without one there is nothing to show.
    if (not m_context.has_client()) return;
    m_context.hooks().run_hook(Hook::InsertCompletionShow, "", m_context);
}

void InsertCompleter::select(int index, bool relative, FunctionRef<void(Key)> record_key)
{
    m_enabled = true;
    if (not setup_ifn()) return;

    const int count = (int)m_completions.candidates.size();
    if (relative) index = (int)(((long long)index + m_current_candidate) % count);
    index %= count;
    if (index < 0) index += count;
    m_current_candidate = index;
    const InsertCompletion::Candidate& candidate = m_completions.candidates[index];

    SelectionList& selections = m_context.selections();
    Buffer& buffer = selections.buffer();
    const BufferCoord cursor_pos = selections.main().cursor();
    const ByteCount prefix_len = buffer.distance(m_completions.begin, cursor_pos);
    const ByteCount suffix_len = std::max(ByteCount{0}, buffer.distance(cursor_pos, m_completions.end));
    const String ref = buffer.string(m_completions.begin, m_completions.end);

    Vector<BufferRange, MemoryDomain::Completion> ranges;
    for (const Selection& sel : selections)
    {
        const BufferCoord pos = sel.cursor();
        if (pos.column < prefix_len) continue;
        const BufferCoord end = buffer.advance(pos, suffix_len);
        if (buffer.is_end(end)) continue;
        const BufferCoord begin = buffer.advance(pos, -prefix_len);
        if (buffer.string(begin, buffer.advance(begin, ref.length())) != ref) continue;
        ranges.push_back({begin, end});
    }

    for (size_t i = 0; i < ranges.size(); ++i)
    {
        const size_t timestamp = buffer.timestamp();
        ranges[i] = buffer.replace(ranges[i].begin, ranges[i].end, candidate.completion);
        update_ranges(buffer, timestamp,
                      ArrayView<BufferRange>{ranges.data() + i + 1, ranges.size() - i - 1});
    }
    selections.update();

    m_completions.end = selections.main().cursor();
    m_completions.begin = buffer.advance(m_completions.end, -candidate.completion.length());
    m_completions.timestamp = buffer.timestamp();
    m_inserted_ranges.clear();
    for (const BufferRange& range : ranges) m_inserted_ranges.push_back(range);

    for (CharCount i = 0; i < ref.substr(0, prefix_len).char_length(); ++i)
        record_key(Key{Key::Backspace});
    for (CharCount i = 0; i < ref.substr(prefix_len).char_length(); ++i) record_key(Key{Key::Delete});
    const StringView completion = candidate.completion;
    for (auto it = completion.begin(); it != completion.end();)
        record_key(Key{utf8::read_codepoint(it, completion.end())});

    if (not candidate.on_select.empty())
        CommandManager::instance().execute(candidate.on_select, m_context, {});
}

void InsertCompleter::reset()
{
    if (not m_explicit_completer and not m_completions.is_valid()) return;

    String hook_param;
    if (m_context.has_client() and has_candidate_selected())
    {
        Buffer& buffer = m_context.buffer();
        update_ranges(buffer, m_completions.timestamp, m_inserted_ranges);
        m_completions.timestamp = buffer.timestamp();
        for (const auto& range : m_inserted_ranges)
        {
            if (range.empty()) continue;
            const Selection sel{range.begin, buffer.char_prev(range.end)};
            if (not hook_param.empty()) hook_param += " ";
            hook_param += escape(selection_to_string(ColumnType::Byte, buffer, sel, 1), " \\", '\\');
        }
    }

    m_explicit_completer = nullptr;
    m_completions = InsertCompletion{};
    m_inserted_ranges.clear();

    if (m_context.has_client())
        m_context.hooks().run_hook(Hook::InsertCompletionHide, hook_param, m_context);
}

void InsertCompleter::explicit_file_complete()
{
    try_complete(complete_filename<false>);
    m_explicit_completer = complete_filename<false>;
}

void InsertCompleter::explicit_word_buffer_complete()
{
    try_complete(complete_word<false>);
    m_explicit_completer = complete_word<false>;
}

void InsertCompleter::explicit_word_all_complete()
{
    try_complete(complete_word<true>);
    m_explicit_completer = complete_word<true>;
}

void InsertCompleter::explicit_line_buffer_complete()
{
    try_complete(complete_line<false>);
    m_explicit_completer = complete_line<false>;
}

void InsertCompleter::explicit_line_all_complete()
{
    try_complete(complete_line<true>);
    m_explicit_completer = complete_line<true>;
}

void InsertCompleter::on_option_changed(const Option& opt)
{
    if (m_completions.is_valid() and
        m_current_candidate != (int)m_completions.candidates.size() - 1)
        return;
    for (const InsertCompleterDesc& desc : m_options["completers"].get<InsertCompleterDescList>())
    {
        if (desc.mode == InsertCompleterDesc::Mode::Option and desc.param and
            *desc.param == opt.name())
        {
            reset();
            setup_ifn();
            return;
        }
    }
}

} // namespace Jexmire
