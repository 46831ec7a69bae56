// Insert-mode completion: text forms of completer descriptions, the
// completion sources (words, lines, file names, script candidates) and the
// completer that drives them.

#include "insert_completer.hh"

namespace Jexmire
{

// Converts completer descriptions to and from text, gathers candidates for the text at the main
// cursor, and writes the chosen one into the buffer. A source reads the selections and options and
// returns candidates with the buffer range they stand for and a timestamp; when it yields nothing,
// setup_ifn tries the next configured completer. InsertCompleter keeps that result, shows the
// menu, then appends the typed text as a last candidate, so cycling can restore it. select
// rewrites the text and moves the kept range onto it, so a further select replaces the earlier
// choice. try_complete calls reset before running a source.
InsertCompleterDesc option_from_string(Meta::Type<InsertCompleterDesc>, StringView text)
{
    using Mode = InsertCompleterDesc::Mode;
    // The name is the text after the 7 bytes of "option="; it may be empty and is not checked
    // here.
    if (text.starts_with("option=")) return {Mode::Option, text.substr(ByteCount{7}).str()};
    for (auto [prefix, mode] :
         {std::pair{StringView{"word="}, Mode::Word}, std::pair{StringView{"line="}, Mode::Line}})
    {
        if (not text.starts_with(prefix)) continue;
        auto param = text.substr(prefix.length());
        // An unknown parameter such as "word=foo" is not accepted here and ends at the throw
        // below.
        if (param == "all" or param == "buffer") return {mode, param.str()};
    }
    if (text == "filename") return {Mode::Filename, {}};
    throw runtime_error(format("invalid completer description: '{}'", text));
}

// Inverse of option_from_string: a Word description with parameter "all" gives "word=all". A
// missing parameter leaves nothing after the "=".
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

#include "buffer_manager.hh"
#include "buffer_utils.hh"
#include "changes.hh"
#include "client.hh"
#include "command_manager.hh"
#include "completion.hh"
#include "file.hh"
#include "option_manager.hh"
#include "ranges.hh"
#include "regex.hh"
#include "string_utils.hh"
#include "word_db.hh"
#include "context.hh"
#include "debug.hh"
#include "face_registry.hh"
#include "hook_manager.hh"
#include "scope.hh"
#include "utf8.hh"

namespace Jexmire
{

// Orders candidates by completion text alone, byte by byte; on_select and the menu entry play no
// part. When one text is a prefix of the other, the shorter comes first.
std::strong_ordering operator<=>(const InsertCompletion::Candidate& lhs,
                                 const InsertCompletion::Candidate& rhs)
{
    const StringView a = lhs.completion, b = rhs.completion;
    const ByteCount common = std::min(a.length(), b.length());
    for (ByteCount i = 0; i < common; ++i)
    {
        // Bytes compare as signed, so those of 0x80 and above, as in non-ASCII UTF-8, sort before
        // ASCII.
        if (a[i] != b[i]) return (signed char)a[i] <=> (signed char)b[i];
    }
    return a.length() <=> b.length();
}

// ---- Completion sources --------------------------------------------------------------

namespace
{

// Cap on the candidates taken by the word, line and option sources; the file name source does not
// apply it.
constexpr size_t max_count = 100;

// Builds a candidate without a command to run on selection.
InsertCompletion::Candidate candidate_of(String completion, DisplayLine menu_entry)
{
    return {std::move(completion), {}, std::move(menu_entry)};
}

// unordered_erase of each word in turn from matches of distinct texts. Many
// selections typing distinct words would make that a scan of the matches per
// word: past a few words, a map of the matches' places gives each one at once,
// with the same moves.
template <typename Matches>
void erase_words(Matches& matches, ConstArrayView<StringView> words)
{
    if (words.size() <= 8)
    {
        for (StringView word : words) unordered_erase(matches, word);
        return;
    }
    HashMap<StringView, int, MemoryDomain::Completion> places;
    places.reserve(matches.size());
    for (int i = 0; i < (int)matches.size(); ++i) places.insert({matches[i].candidate(), i});
    for (StringView word : words)
    {
        auto it = places.find(word);
        if (it == places.end()) continue;
        const int place = it->value;
        const int last = (int)matches.size() - 1;
        // The entry goes before the last match is moved into the hole, so the map never keeps a
        // place for an erased text.
        places.unordered_remove(word);
        if (place != last)
        {
            matches[place] = std::move(matches[last]);
            // The moved match needs its new place recorded; with the old index, a later word
            // naming it would reach past the shrunken vector.
            places.insert({matches[place].candidate(), place});
        }
        matches.pop_back();
    }
}

} // namespace

// Completes the word before the main cursor from the buffer's word database and static_words, plus
// the other non-debug buffers when other_buffers is set. Words that occur only where the
// selections are typing them are left out.
template <bool other_buffers>
InsertCompletion complete_word(const SelectionList& sels, const OptionManager& options,
                               const FaceRegistry& faces)
{
    const auto& extra_word_chars =
        options["extra_word_chars"].get<Vector<Codepoint, MemoryDomain::Options>>();
    auto is_word_char = [&](Codepoint c) { return is_word(c, extra_word_chars); };

    const Buffer& buffer = sels.buffer();
    const BufferCoord cursor_pos = sels.main().cursor();
    const BufferIterator begin = buffer.begin();
    const BufferIterator cursor_it = buffer.iterator_at(cursor_pos);
    if (cursor_it == begin or not is_word_char(utf8::prev_codepoint(cursor_it, begin))) return {};

    BufferCoord word_begin;
    String prefix;
    // Counts how many selections sit on each word, to compare later with the word's occurrences in
    // the database.
    HashMap<String, int, MemoryDomain::Completion> sel_word_counts;
    for (size_t i = 0; i < sels.size(); ++i)
    {
        int len = 0;
        // len counts tested code points, including the one that ends a walk, and both walks of a
        // selection share it. With the cursor after "fo" in " foo ", the backward walk tests "o",
        // "f" and the space, the forward one "o" and the space, so len ends at 5.
        auto is_word_and_short = [&](Codepoint c) { return len++ < WordSplitter::max_word_len and is_word_char(c); };

        const BufferIterator end = buffer.end();
        const BufferIterator sel_cursor = buffer.iterator_at(sels[i].cursor());
        BufferIterator it = sel_cursor == begin ? sel_cursor : utf8::previous(sel_cursor, begin);
        while (it != begin and is_word_and_short(utf8::codepoint(it, end))) utf8::to_previous(it, begin);
        BufferIterator start;
        // The backward loop stops at the buffer's first character without testing it, so it is
        // tested here to decide whether the word includes it.
        if (it == begin and is_word_and_short(utf8::codepoint(it, end)))
            start = begin;
        else
        {
            start = utf8::next(it, end);
            // With no word character before this cursor, stepping forward lands on the cursor or
            // beyond, so the word is taken to start at the cursor.
            if (not(start.coord() < sels[i].cursor())) start = sel_cursor;
        }
        if (i == sels.main_index())
        {
            word_begin = start.coord();
            // The prefix stops at the cursor, while the word counted below also takes in the
            // characters after it.
            prefix = buffer.string(word_begin, cursor_pos);
        }
        BufferIterator stop = sel_cursor;
        while (stop != end and is_word_and_short(utf8::codepoint(stop, end))) utf8::to_next(stop, end);
        // Past the length limit the text may be only a piece of a word, so it is not counted. The
        // main selection's prefix has already been set by then.
        if (len > WordSplitter::max_word_len) continue;
        ++sel_word_counts[buffer.string(start.coord(), stop.coord())];
    }

    struct RankedMatchAndBuffer : RankedMatch
    {
        RankedMatchAndBuffer(RankedMatch match, const Buffer* buffer)
            : RankedMatch{std::move(match)}, buffer{buffer}
        {
        }
        bool operator==(StringView text) const { return candidate() == text; }
        const Buffer* buffer;
    };
    Vector<RankedMatchAndBuffer, MemoryDomain::Completion> matches;

    auto& word_db = get_word_db(buffer);
    for (auto& match : word_db.find_matching(prefix)) matches.push_back({match, &buffer});
    Vector<StringView, MemoryDomain::Completion> typed_words;
    for (auto& [word, count] : sel_word_counts)
    {
        // If the database has no more occurrences than there are selections on the word, those
        // selections account for all of them. Two cursors on "foo" drop it at 2 occurrences and
        // keep it at 3.
        if (word_db.get_word_occurences(word) <= count) typed_words.push_back(word);
    }
    // Must run before other buffers add their matches: erase_words needs distinct texts, and a
    // word being typed here may still be worth offering when another buffer holds it.
    erase_words(matches, typed_words);

    if constexpr (other_buffers)
    {
        for (const auto& other : BufferManager::instance())
        {
            if (other.get() == &buffer or (other->flags() & Buffer::Flags::Debug)) continue;
            for (auto& match : get_word_db(*other).find_matching(prefix))
            {
                const StringView text = match.candidate();
                // A word from another buffer is kept only if each of its code points is a word
                // character under this context's extra_word_chars.
                bool all_word = true;
                for (auto it = text.begin(); it != text.end();)
                    all_word = all_word and is_word_char(utf8::read_codepoint(it, text.end()));
                if (all_word) matches.push_back({match, other.get()});
            }
        }
    }

    const auto& static_words = options["static_words"].get<Vector<String, MemoryDomain::Options>>();
    for (auto& word : static_words)
    {
        // Static words belong to no buffer; the null pointer keeps a buffer name out of their menu
        // entry.
        if (RankedMatch match{word, prefix}) matches.push_back({match, nullptr});
    }

    // A match equal to the prefix would insert nothing new.
    unordered_erase(matches, StringView{prefix});

    CharCount longest = 0;
    for (auto& match : matches) longest = std::max(longest, match.candidate().char_length());

    InsertCompletion::CandidateList candidates;
    for_n_best(matches, max_count,
               [](const RankedMatchAndBuffer& lhs, const RankedMatchAndBuffer& rhs) { return rhs < lhs; },
               [&](const RankedMatchAndBuffer& m) {
                   // Only the last candidate added is compared, so dropping duplicates relies on
                   // equal texts arriving one after the other. The same word can come from several
                   // buffers or from static_words.
                   if (not candidates.empty() and candidates.back().completion == m.candidate())
                       return false;
                   DisplayLine menu_entry;
                   if (other_buffers and m.buffer)
                   {
                       const StringView name = m.buffer->display_name();
                       const String shown = name.column_length() <= 20
                                                ? name.str()
                                                : "…" + name.substr(name.column_length() - 21);
                       menu_entry.push_back(DisplayAtom{m.candidate().str(), Face{}});
                       // Pads to one column past the longest match so that the buffer names line
                       // up: with a longest match of 6 characters, "foo" gets 4 spaces.
                       menu_entry.push_back(DisplayAtom{
                           String{' ', CharCount{(int)(longest + 1 - m.candidate().char_length())}},
                           Face{}});
                       menu_entry.push_back(DisplayAtom{shown, faces["MenuInfo"]});
                   }
                   else
                       menu_entry.push_back(DisplayAtom{m.candidate().str(), Face{}});
                   candidates.push_back(candidate_of(m.candidate().str(), std::move(menu_entry)));
                   return true;
               });
    return {std::move(candidates), word_begin, cursor_pos, buffer.timestamp()};
}

// Completes the main cursor's line with lines that start with the same text, ignoring indentation
// on both sides. The cursor line's own indentation stays, as the replaced range starts after it.
template <bool other_buffers>
InsertCompletion complete_line(const SelectionList& sels, const OptionManager& options,
                               const FaceRegistry&)
{
    const Buffer& buffer = sels.buffer();
    const BufferCoord cursor_pos = sels.main().cursor();
    const ColumnCount tabstop = options["tabstop"].get<int>();
    const ColumnCount column = get_column(buffer, tabstop, cursor_pos);

    StringView prefix = buffer[cursor_pos.line].substr(0, cursor_pos.column);
    while (not prefix.empty() and is_horizontal_blank(utf8::codepoint(prefix.begin(), prefix.end())))
        prefix = prefix.substr(utf8::codepoint_size(prefix[ByteCount{0}]));
    // For "    foo" with the cursor at column 7, the prefix is "foo" and the replacement starts at
    // column 4.
    const BufferCoord replace_begin{cursor_pos.line, cursor_pos.column - prefix.length()};

    InsertCompletion::CandidateList candidates;
    auto scan = [&](const Buffer& buf) {
        for (LineCount line = 0; line < buf.line_count() and candidates.size() < max_count; ++line)
        {
            // The line being typed would otherwise match itself.
            if (&buf == &buffer and line == cursor_pos.line) continue;
            StringView text = buf[line];
            if (not text.empty() and text.back() == '\n') text = text.substr(0, text.length() - 1);
            while (not text.empty() and is_horizontal_blank(utf8::codepoint(text.begin(), text.end())))
                text = text.substr(utf8::codepoint_size(text[ByteCount{0}]));
            // Blank lines are skipped; an empty prefix matches every other line.
            if (text.empty() or not text.starts_with(prefix)) continue;
            // The completion keeps its tabs; only the menu text has them expanded, starting from
            // the cursor's display column.
            candidates.push_back(candidate_of(
                text.str(), DisplayLine{expand_tabs(text, tabstop, column), Face{}}));
        }
    };
    scan(buffer);
    if constexpr (other_buffers)
    {
        for (const auto& other : BufferManager::instance())
        {
            // The cap applies in scan order, this buffer first, and before sorting: the result
            // comes from the first 100 matching lines found, and removing duplicates can leave
            // fewer.
            if (candidates.size() >= max_count) break;
            if (other.get() == &buffer or (other->flags() & Buffer::Flags::Debug)) continue;
            scan(*other);
        }
    }
    if (candidates.empty()) return {};
    std::sort(candidates.begin(), candidates.end(),
              [](auto& lhs, auto& rhs) { return (lhs <=> rhs) < 0; });
    // unique drops only neighbouring duplicates, so the sort has to come first.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return {std::move(candidates), replace_begin, cursor_pos, buffer.timestamp()};
}

// Completes the path that ends at the main cursor. With require_slash, as the implicit completer
// uses it, a plain word is not taken for a file name; the explicit command accepts one.
template <bool require_slash>
InsertCompletion complete_filename(const SelectionList& sels, const OptionManager& options,
                                   const FaceRegistry&)
{
    const Buffer& buffer = sels.buffer();
    const BufferCoord pos = sels.main().cursor();
    const BufferIterator buffer_begin = buffer.begin();
    BufferIterator begin = buffer.iterator_at(pos);
    auto is_filename_byte = [](char c) {
        return isalnum((unsigned char)c) or c == '/' or c == '.' or c == '_' or c == '-';
    };
    while (begin != buffer_begin and is_filename_byte(*(begin - 1))) --begin;
    // "~" is not a file name byte, so it is taken in only when directly before a "/", as in
    // "~/notes".
    if (begin != buffer_begin and *begin == '/' and *(begin - 1) == '~') --begin;

    const String prefix = buffer.string(begin.coord(), pos);
    if (require_slash and not contains(prefix, '/')) return {};
    // A prefix starting with "//", as a line comment does, is not completed as a path.
    if (prefix.length() >= 2 and prefix.starts_with("//")) return {};

    const Regex& ignored = options["ignored_files"].get<Regex>();
    InsertCompletion::CandidateList candidates;
    if (not prefix.empty() and (prefix[ByteCount{0}] == '/' or prefix[ByteCount{0}] == '~'))
    {
        // The flag of the enclosing template cannot be deduced from these two arguments, so this
        // call reaches the plain function of the same name.
        for (auto& name : Jexmire::complete_filename(prefix, ignored))
            candidates.push_back(candidate_of(name, DisplayLine{name, Face{}}));
    }
    else
    {
        Vector<String> visited_dirs;
        const StringView buffer_dir =
            buffer.flags() & Buffer::Flags::File ? split_path(buffer.name()).first : StringView{};
        for (auto& entry : options["path"].get<Vector<String, MemoryDomain::Options>>())
        {
            String dir = real_path(parse_filename(entry, buffer_dir));
            if (not dir.empty() and dir.back() != '/') dir += '/';
            // Entries of the path option that resolve to the same directory are searched once;
            // comparing works because each is resolved and ends in "/" first.
            if (std::find(visited_dirs.begin(), visited_dirs.end(), dir) != visited_dirs.end())
                continue;
            for (auto& name : Jexmire::complete_filename(dir + prefix, ignored))
            {
                // The directory is cut off again so that the candidate continues what was typed:
                // "/src/main.cc" found in "/src/" becomes "main.cc".
                String rest = name.substr(dir.length()).str();
                candidates.push_back(candidate_of(rest, DisplayLine{rest, Face{}}));
            }
            visited_dirs.push_back(std::move(dir));
        }
    }
    if (candidates.empty()) return {};
    return {std::move(candidates), begin.coord(), pos, buffer.timestamp()};
}

// Offers the candidates a script stored in a completion option. Its header gives the position and
// buffer timestamp they were computed for, and they are refused once the text before that position
// has changed or the cursor has left its line or moved before it.
InsertCompletion complete_option(const SelectionList& sels, const OptionManager& options,
                                 const FaceRegistry& faces, StringView option_name)
{
    const Buffer& buffer = sels.buffer();
    const BufferCoord cursor_pos = sels.main().cursor();
    const CompletionList& opt = options[option_name].get<CompletionList>();
    if (opt.list.empty()) return {};

    // The header is "line.column", an optional "+length", then "@timestamp".
    static const Regex header_regex{R"((\d+)\.(\d+)(?:\+(\d+))?@(\d+))"};
    MatchResults<const char*> match;
    if (not regex_match(opt.prefix.begin(), opt.prefix.end(), match, header_regex)) return {};

    auto group = [&](int i) { return StringView{match[i].first, match[i].second}; };
    const BufferCoord coord{str_to_int(group(1)) - 1, str_to_int(group(2)) - 1};
    if (not buffer.is_valid(coord)) return {};
    const size_t timestamp = (size_t)str_to_int(group(4));
    for (auto& change : buffer.changes_since(timestamp))
    {
        // A change before the position may have shifted it. Changes at or after it are accepted,
        // since typing more of the query makes them.
        if (change.begin < coord) return {};
    }
    if (cursor_pos.line != coord.line or cursor_pos.column < coord.column) return {};

    const ColumnCount tabstop = options["tabstop"].get<int>();
    const ColumnCount column = get_column(buffer, tabstop, cursor_pos);
    // The text typed since the position filters the list; with the cursor at the position it is
    // empty.
    const StringView query = buffer[coord.line].substr(coord.column, cursor_pos.column - coord.column);

    struct RankedMatchAndInfo : RankedMatch
    {
        StringView on_select;
        DisplayLine menu_entry;
    };
    Vector<RankedMatchAndInfo, MemoryDomain::Completion> matches;
    size_t number = 0;
    for (auto& [text, command, menu] : opt.list)
    {
        RankedMatch ranked{text, query};
        // Numbered before the filter, so a match keeps its place in the script's whole list.
        const size_t sequence = number++;
        if (not ranked) continue;
        ranked.set_input_sequence_number(sequence);
        DisplayLine menu_entry = menu.empty()
                                     ? DisplayLine{}
                                     : parse_display_line(expand_tabs(menu, tabstop, column), faces);
        matches.push_back({ranked, command, std::move(menu_entry)});
    }

    InsertCompletion::CandidateList candidates;
    for_n_best(matches, max_count,
               [](const RankedMatchAndInfo& lhs, const RankedMatchAndInfo& rhs) { return rhs < lhs; },
               [&](RankedMatchAndInfo& m) {
                   // The same text with a different command is a separate choice, so both must be
                   // equal to count as a duplicate.
                   if (not candidates.empty() and candidates.back().completion == m.candidate() and
                       candidates.back().on_select == m.on_select)
                       return false;
                   candidates.push_back({m.candidate().str(), m.on_select.str(), std::move(m.menu_entry)});
                   return true;
               });
    BufferCoord end = cursor_pos;
    // A length fixes the end of the replaced text from the position, which may lie after the
    // cursor; without one, the cursor is the end.
    if (match[3].matched) end = buffer.advance(coord, str_to_int(group(3)));
    return {std::move(candidates), coord, end, timestamp};
}

// The template bodies live in this source file, so both variants of each source are instantiated
// here to be linkable from elsewhere.
template InsertCompletion complete_word<true>(const SelectionList&, const OptionManager&, const FaceRegistry&);
template InsertCompletion complete_word<false>(const SelectionList&, const OptionManager&, const FaceRegistry&);
template InsertCompletion complete_line<true>(const SelectionList&, const OptionManager&, const FaceRegistry&);
template InsertCompletion complete_line<false>(const SelectionList&, const OptionManager&, const FaceRegistry&);
template InsertCompletion complete_filename<true>(const SelectionList&, const OptionManager&, const FaceRegistry&);
template InsertCompletion complete_filename<false>(const SelectionList&, const OptionManager&, const FaceRegistry&);

// ---- end of completion sources ---------------------------------------------------------

InsertCompleter::InsertCompleter(Context& context)
    : m_context{context}, m_options{context.scope(false).options()},
      m_faces{context.scope(false).faces()}
{
    m_options.register_watcher(*this);
}

InsertCompleter::~InsertCompleter()
{
    // Pairs with the constructor's registration; otherwise the option manager could notify a
    // destroyed completer.
    m_options.unregister_watcher(*this);
}

void InsertCompleter::update(bool allow_implicit)
{
    m_enabled = allow_implicit;
    // A candidate chosen since the text last changed keeps its list: the
    // choice may have come before the pause that asked for this update, and
    // rebuilding would drop the menu the user is moving through.
    if (has_candidate_selected() and m_completions.timestamp == m_context.buffer().timestamp() and
        m_context.selections().main().cursor() == m_completions.end)
        return;
    // An explicitly requested source goes first. Running it clears m_explicit_completer through
    // reset, so later updates fall back to the configured completers.
    if (m_explicit_completer and try_complete(m_explicit_completer)) return;
    reset();
    setup_ifn();
}

// The last candidate is the text as typed, so being on it counts as no selection. With 3 matches
// there are 4 candidates, and only indexes 0 to 2 are selected ones.
bool InsertCompleter::has_candidate_selected() const
{
    return m_completions.is_valid() and m_current_candidate >= 0 and
           m_current_candidate < (int)m_completions.candidates.size() - 1;
}

// Ends the completion and leaves the chosen text in the buffer; reset reports it to the hide hook.
void InsertCompleter::try_accept()
{
    if (has_candidate_selected()) reset();
}

// Replaces the current completion by what complete_func returns. On an error or an invalid result
// it returns false, with the previous completion already gone.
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

    // The index of the typed text, which is appended below: the menu opens with no match chosen,
    // the next step forward wraps to 0 and a step back goes to the last match.
    m_current_candidate = (int)m_completions.candidates.size();
    menu_show();
    const Buffer& buffer = selections.buffer();
    // Appended after menu_show so that the menu does not list it. It has no command, so returning
    // to it only restores the text.
    m_completions.candidates.push_back(
        {buffer.string(m_completions.begin, m_completions.end), "", DisplayLine{}});
    return true;
}

// Takes the pointer by value: update passes m_explicit_completer itself, and reset sets that to
// null before the source is called.
bool InsertCompleter::try_complete(CompleteFunc* complete_func)
{
    return try_complete([complete_func](const SelectionList& selections,
                                        const OptionManager& options, const FaceRegistry& faces)
                        { return complete_func(selections, options, faces); });
}

// Makes sure a completion is active, keeping a valid one. Otherwise the configured completers are
// tried in order and the first with a result wins; returns false when disabled or when none has
// any.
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
    Vector<DisplayLine> items;
    for (const InsertCompletion::Candidate& candidate : m_completions.candidates)
        items.push_back(candidate.menu_entry);
    Client& client = m_context.client();
    client.menu_show(std::move(items), m_completions.begin, MenuStyle::Inline);
    client.menu_select(m_current_candidate);
    m_context.hooks().run_hook(Hook::InsertCompletionShow, "", m_context);
}

// Puts a candidate in place of the completed text at each selection with the same text around it,
// then records equivalent keys. The index wraps both ways, and a relative one counts from the
// current candidate.
void InsertCompleter::select(int index, bool relative, FunctionRef<void(Key)> record_key)
{
    // An explicit choice turns completion on even if the last update did not allow it, or
    // setup_ifn would refuse.
    m_enabled = true;
    if (not setup_ifn()) return;

    const int count = (int)m_completions.candidates.size();
    // The sum is made in a wider type so that a large index cannot overflow.
    if (relative) index = (int)(((long long)index + m_current_candidate) % count);
    index %= count;
    // The remainder keeps the sign: with 4 candidates, stepping back from 0 gives -1, which
    // becomes 3, the typed text.
    if (index < 0) index += count;
    m_current_candidate = index;
    const InsertCompletion::Candidate& candidate = m_completions.candidates[index];

    SelectionList& selections = m_context.selections();
    Buffer& buffer = selections.buffer();
    const BufferCoord cursor_pos = selections.main().cursor();
    // The completed range is split at the main cursor into byte counts before and after it, which
    // are then applied around each other cursor.
    const ByteCount prefix_len = buffer.distance(m_completions.begin, cursor_pos);
    const ByteCount suffix_len = std::max(ByteCount{0}, buffer.distance(cursor_pos, m_completions.end));
    const String ref = buffer.string(m_completions.begin, m_completions.end);

    Vector<BufferRange, MemoryDomain::Completion> ranges;
    for (const Selection& sel : selections)
    {
        const BufferCoord pos = sel.cursor();
        // Too few bytes before this cursor on its line to hold the prefix.
        if (pos.column < prefix_len) continue;
        const BufferCoord end = buffer.advance(pos, suffix_len);
        if (buffer.is_end(end)) continue;
        const BufferCoord begin = buffer.advance(pos, -prefix_len);
        // Selections with other text around them are left alone: completing "fo" does not touch a
        // cursor placed after "ba".
        if (buffer.string(begin, buffer.advance(begin, ref.length())) != ref) continue;
        ranges.push_back({begin, end});
    }

    for (size_t i = 0; i < ranges.size(); ++i)
    {
        const size_t timestamp = buffer.timestamp();
        ranges[i] = buffer.replace(ranges[i].begin, ranges[i].end, candidate.completion);
        // Carries the later ranges over the change just made: when 2 bytes become 5, one further
        // along the same line moves by 3. Earlier ranges are not adjusted, which relies on
        // selections being in buffer order.
        update_ranges(buffer, timestamp,
                      ArrayView<BufferRange>{ranges.data() + i + 1, ranges.size() - i - 1});
    }
    // Brings the selections up to date with the replacements before the main cursor is read below.
    selections.update();

    m_completions.end = selections.main().cursor();
    // The range now covers the inserted candidate, so the next select replaces it. update also
    // compares this end and timestamp to tell whether the user has typed since.
    m_completions.begin = buffer.advance(m_completions.end, -candidate.completion.length());
    m_completions.timestamp = buffer.timestamp();
    // Kept for reset, which describes the inserted texts to the hide hook.
    m_inserted_ranges.clear();
    for (const BufferRange& range : ranges) m_inserted_ranges.push_back(range);

    if (m_context.has_client()) m_context.client().menu_select(m_current_candidate);

    // Records the edit as plain keys, so a replay needs no completer: "fo" completed to "foobar"
    // gives two Backspaces and then the six letters. Counts are in code points because each key
    // removes one character.
    for (CharCount i = 0; i < ref.substr(0, prefix_len).char_length(); ++i)
        record_key(Key{Key::Backspace});
    for (CharCount i = 0; i < ref.substr(prefix_len).char_length(); ++i) record_key(Key{Key::Delete});
    const StringView completion = candidate.completion;
    for (auto it = completion.begin(); it != completion.end();)
        record_key(Key{utf8::read_codepoint(it, completion.end())});

    // Runs last, so the command sees the new text and the updated selections.
    if (not candidate.on_select.empty())
        CommandManager::instance().execute(candidate.on_select, m_context, {});
}

// Drops the completion and any explicit completer, hides the menu and info box, and runs the hide
// hook. With a candidate selected, the hook receives the ranges of the inserted texts, separated
// by spaces.
void InsertCompleter::reset()
{
    if (not m_explicit_completer and not m_completions.is_valid()) return;

    String hook_param;
    if (m_context.has_client() and has_candidate_selected())
    {
        Buffer& buffer = m_context.buffer();
        // The buffer may have changed since the insertion, so the ranges are moved to its current
        // state before being reported.
        update_ranges(buffer, m_completions.timestamp, m_inserted_ranges);
        m_completions.timestamp = buffer.timestamp();
        for (const auto& range : m_inserted_ranges)
        {
            if (range.empty()) continue;
            // Range ends are exclusive and selection ends inclusive, hence the step back by one
            // character; empty ranges, which have no last character, were skipped.
            const Selection sel{range.begin, buffer.char_prev(range.end)};
            if (not hook_param.empty()) hook_param += " ";
            hook_param += escape(selection_to_string(ColumnType::Byte, buffer, sel, 1), " \\", '\\');
        }
    }

    // State is cleared before the hook runs, so a reset called from the hook returns at once.
    m_explicit_completer = nullptr;
    m_completions = InsertCompletion{};
    m_inserted_ranges.clear();

    if (m_context.has_client())
    {
        m_context.client().menu_hide();
        m_context.client().info_hide(false);
        m_context.hooks().run_hook(Hook::InsertCompletionHide, hook_param, m_context);
    }
}

void InsertCompleter::explicit_file_complete()
{
    try_complete(complete_filename<false>);
    // Set after the attempt because try_complete clears it. It is set even when nothing was found,
    // so the next update that rebuilds tries this source again.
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

// Rebuilds the completion when a script changes an option named by an "option=" completer; other
// options are ignored.
void InsertCompleter::on_option_changed(const Option& opt)
{
    // While a match is selected the menu stays as it is, so new candidates do not replace the list
    // being cycled through.
    if (m_completions.is_valid() and
        m_current_candidate != (int)m_completions.candidates.size() - 1)
        return;
    for (const InsertCompleterDesc& desc : m_options["completers"].get<InsertCompleterDescList>())
    {
        if (desc.mode == InsertCompleterDesc::Mode::Option and desc.param and
            *desc.param == opt.name())
        {
            // The configured completers run again from the first, so one listed before the changed
            // option can still win. If completion is disabled, nothing new is shown.
            reset();
            setup_ifn();
            return;
        }
    }
}

} // namespace Jexmire
