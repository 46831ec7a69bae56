// Built-in commands and the completers of their arguments.

#include "commands.hh"

#include "buffer_manager.hh"
#include "context.hh"
#include "file.hh"
#include "option_manager.hh"
#include "regex.hh"

namespace Jexmire
{

// ---- Per-argument and name completers -------------------------------------------------

template <bool menu>
Completions filename_word_completer(const Context& context, StringView prefix,
                                    ByteCount cursor_pos)
{
    return {0, cursor_pos,
            complete_filename(prefix, context.options()["ignored_files"].get<Regex>(), cursor_pos,
                              FilenameFlags::Expand),
            menu ? Completions::Flags::Menu : Completions::Flags::None};
}
template Completions filename_word_completer<true>(const Context&, StringView, ByteCount);
template Completions filename_word_completer<false>(const Context&, StringView, ByteCount);

template <bool menu>
Completions filename_arg_completer(const Context& context, StringView prefix,
                                   ByteCount cursor_pos)
{
    return {0, cursor_pos,
            complete_filename(prefix, context.options()["ignored_files"].get<Regex>(), cursor_pos,
                              FilenameFlags::OnlyDirectories),
            menu ? Completions::Flags::Menu : Completions::Flags::None};
}
template Completions filename_arg_completer<true>(const Context&, StringView, ByteCount);
template Completions filename_arg_completer<false>(const Context&, StringView, ByteCount);

Completions complete_command_name(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    const StringView query =
        cursor_pos >= 0 and cursor_pos < prefix.length() ? prefix.substr(0, cursor_pos) : prefix;
    return CommandManager::instance().complete_command_name(context, query);
}

template <bool ignore_current>
Completions complete_buffer_name(const Context& context, StringView prefix, ByteCount cursor_pos)
{
    const StringView query =
        cursor_pos >= 0 and cursor_pos < prefix.length() ? prefix.substr(0, cursor_pos) : prefix;

    struct RankedMatchAndBuffer : RankedMatch
    {
        RankedMatchAndBuffer(RankedMatch match, const Buffer* buffer)
            : RankedMatch{std::move(match)}, buffer{buffer}
        {
        }
        const Buffer* buffer;
    };
    Vector<RankedMatchAndBuffer, MemoryDomain::Completion> filename_matches;
    Vector<RankedMatchAndBuffer, MemoryDomain::Completion> matches;
    for (const auto& buffer : BufferManager::instance())
    {
        if (ignore_current and buffer.get() == &context.buffer()) continue;
        const StringView bufname = buffer->display_name();
        if (buffer->flags() & Buffer::Flags::File)
        {
            if (RankedMatch match{split_path(bufname).second, query})
            {
                filename_matches.emplace_back(match, buffer.get());
                continue;
            }
        }
        if (RankedMatch match{bufname, query}) matches.emplace_back(match, buffer.get());
    }
    std::sort(filename_matches.begin(), filename_matches.end());
    std::sort(matches.begin(), matches.end());

    CandidateList candidates;
    for (auto& match : filename_matches) candidates.push_back(match.buffer->display_name());
    for (auto& match : matches) candidates.push_back(match.buffer->display_name());
    return {0, cursor_pos, std::move(candidates)};
}
template Completions complete_buffer_name<true>(const Context&, StringView, ByteCount);
template Completions complete_buffer_name<false>(const Context&, StringView, ByteCount);

// ---- end of per-argument and name completers -------------------------------------------

} // namespace Jexmire
