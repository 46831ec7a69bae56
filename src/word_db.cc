// Word database: splitting, incremental maintenance from line modifications,
// and matching by letter masks then fuzzy ranking.
#include "word_db.hh"

#include "assert.hh"
#include "line_modification.hh"
#include "utf8.hh"
#include "value.hh"

#include <algorithm>
#include <cstring>

namespace Jexmire
{

WordSplitter::Iterator& WordSplitter::Iterator::operator++()
{
    const char* end = m_splitter->m_content.end();
    auto is_word_at = [&](const char* it)
    { return is_word(utf8::codepoint(it, end), m_splitter->m_extra_word_chars); };

    m_word_begin = m_word_end;
    while (true)
    {
        while (m_word_begin != end and not is_word_at(m_word_begin))
            utf8::to_next(m_word_begin, end);
        m_word_end = m_word_begin;
        while (m_word_end != end and is_word_at(m_word_end)) utf8::to_next(m_word_end, end);
        if (m_word_end - m_word_begin <= max_word_len) break;
        m_word_begin = m_word_end;
    }
    return *this;
}

namespace
{

ConstArrayView<Codepoint> extra_word_chars(const Buffer& buffer)
{
    return buffer.options()["extra_word_chars"].get<Vector<Codepoint, MemoryDomain::Options>>();
}

} // namespace

WordDB::WordDB(const Buffer& buffer) : m_buffer{&const_cast<Buffer&>(buffer)}
{
    buffer.options().register_watcher(*this);
    rebuild_db();
}

WordDB::WordDB(WordDB&& other)
    : m_buffer{std::move(other.m_buffer)}, m_timestamp{other.m_timestamp},
      m_words{std::move(other.m_words)}, m_lines{std::move(other.m_lines)},
      m_indexed_words{other.m_indexed_words}
{
    m_buffer->options().unregister_watcher(other);
    m_buffer->options().register_watcher(*this);
}

WordDB::~WordDB()
{
    if (m_buffer) m_buffer->options().unregister_watcher(*this);
}

void WordDB::add_word(StringView word)
{
    ++m_indexed_words;
    auto it = m_words.find(word);
    if (it != m_words.end())
        ++it->value.refcount;
    else
    {
        StringDataPtr interned = StringData::Registry::instance().intern(word);
        const StringView key = interned->strview();
        m_words.insert({key, WordInfo{std::move(interned), used_letters(key), 1}});
    }
}

void WordDB::remove_word(StringView word)
{
    ++m_indexed_words;
    auto it = m_words.find(word);
    jex_assert(it != m_words.end() and it->value.refcount > 0);
    if (--it->value.refcount == 0) m_words.unordered_remove(word);
}

void WordDB::add_words(StringView line, ConstArrayView<Codepoint> extra)
{
    for (StringView word : WordSplitter{line, extra}) add_word(word);
}

void WordDB::remove_words(StringView line, ConstArrayView<Codepoint> extra)
{
    for (StringView word : WordSplitter{line, extra}) remove_word(word);
}

namespace
{

// An ASCII byte that is no word character is a character of its own however
// the bytes around it decode, and no word runs across it.
bool is_separator(char c, ConstArrayView<Codepoint> extra)
{
    return (unsigned char)c < 0x80 and not is_word((Codepoint)c, extra);
}

// How many bytes from `lhs` and `rhs` on, stepping by `step` (1 or -1), are
// equal, at most `max`. Whole blocks are compared first: a typed key leaves
// megabytes of a long line alike.
int common_length(const char* lhs, const char* rhs, int max, int step)
{
    constexpr int block = 256;
    int count = 0;
    while (count + block <= max)
    {
        const int offset = step > 0 ? count : -(count + block - 1);
        if (memcmp(lhs + offset, rhs + offset, block) != 0) break;
        count += block;
    }
    while (count < max and lhs[step * count] == rhs[step * count]) ++count;
    return count;
}

// The words of a line that start from byte `from` (a separator, or 0) up to
// byte `to` (a separator, or the end), one at a time.
class WordsBetween
{
public:
    WordsBetween(StringView line, int from, int to, ConstArrayView<Codepoint> extra)
        : m_splitter{line, extra}, m_it{line.begin() + from, m_splitter}, m_stop{line.begin() + to}
    {
    }
    WordsBetween(const WordsBetween&) = delete;

    bool done() const { return (*m_it).begin() >= m_stop; }
    StringView word() const { return *m_it; }
    // Empty when this word is the last.
    StringView next_word() const
    {
        WordSplitter::Iterator next = m_it;
        ++next;
        return (*next).begin() >= m_stop ? StringView{} : *next;
    }
    void advance() { ++m_it; }

private:
    WordSplitter m_splitter;
    WordSplitter::Iterator m_it;
    const char* m_stop;
};

} // namespace

void WordDB::replace_words(int num_removed, FunctionRef<StringView(int)> old_line, int num_added,
                           FunctionRef<StringView(int)> new_line,
                           ConstArrayView<Codepoint> extra)
{
    if (num_removed == 0 or num_added == 0)
    {
        for (int i = 0; i < num_added; ++i) add_words(new_line(i), extra);
        for (int i = 0; i < num_removed; ++i) remove_words(old_line(i), extra);
        return;
    }

    const StringView old_first = old_line(0), new_first = new_line(0);
    const StringView old_last = old_line(num_removed - 1), new_last = new_line(num_added - 1);
    const int old_first_len = (int)old_first.length(), new_first_len = (int)new_first.length();
    const int common = common_length(old_first.begin(), new_first.begin(),
                                     std::min(old_first_len, new_first_len), 1);
    // Both ends of a block of one line share it with the common start.
    const int old_last_len = (int)old_last.length(), new_last_len = (int)new_last.length();
    const int max_tail = std::min(num_removed == 1 ? old_first_len - common : old_last_len,
                                  num_added == 1 ? new_first_len - common : new_last_len);
    const int tail = common_length(old_last.end() - 1, new_last.end() - 1, max_tail, -1);

    int from = 0;
    // A character decodes from up to 3 bytes after its first, so only
    // the characters that start before common - 3 surely decode alike.
    for (int pos = common - 3; pos > 0; --pos)
    {
        if (is_separator(old_first[ByteCount{pos}], extra))
        {
            from = pos;
            break;
        }
    }
    // Characters decode forwards only: the shared end decodes the same.
    int old_to = old_last_len;
    for (int pos = old_last_len - tail; pos < old_last_len; ++pos)
    {
        if (is_separator(old_last[ByteCount{pos}], extra))
        {
            old_to = pos;
            break;
        }
    }
    const int new_to = new_last_len - (old_last_len - old_to);

    if (num_removed == 1 and num_added == 1)
    {
        // Side by side, a word met in both texts at once stays as it is; a
        // word of lookahead on each side gets past a word typed or erased
        // between words that stay, as at each of many selections.
        WordsBetween old_words{old_line(0), from, old_to, extra};
        WordsBetween new_words{new_line(0), from, new_to, extra};
        while (not old_words.done() and not new_words.done())
        {
            const StringView old_word = old_words.word(), new_word = new_words.word();
            if (old_word == new_word)
            {
                old_words.advance();
                new_words.advance();
            }
            else if (new_words.next_word() == old_word)
            {
                add_word(new_word);
                new_words.advance();
            }
            else if (old_words.next_word() == new_word)
            {
                remove_word(old_word);
                old_words.advance();
            }
            else
            {
                add_word(new_word);
                remove_word(old_word);
                old_words.advance();
                new_words.advance();
            }
        }
        for (; not new_words.done(); new_words.advance()) add_word(new_words.word());
        for (; not old_words.done(); old_words.advance()) remove_word(old_words.word());
        return;
    }

    // The words in both texts are counted in before they are counted out,
    // so that they stay in the index.
    for (int i = 0; i < num_added; ++i)
    {
        const StringView line = new_line(i);
        const int to = i == num_added - 1 ? new_to : (int)line.length();
        for (WordsBetween words{line, i == 0 ? from : 0, to, extra}; not words.done(); words.advance())
            add_word(words.word());
    }
    for (int i = 0; i < num_removed; ++i)
    {
        const StringView line = old_line(i);
        const int to = i == num_removed - 1 ? old_to : (int)line.length();
        for (WordsBetween words{line, i == 0 ? from : 0, to, extra}; not words.done(); words.advance())
            remove_word(words.word());
    }
}

void WordDB::rebuild_db()
{
    const Buffer& buffer = *m_buffer;
    m_words.clear();
    m_lines.clear();
    m_lines.reserve((int)buffer.line_count());
    const ConstArrayView<Codepoint> extra = extra_word_chars(buffer);
    for (LineCount line = 0; line < buffer.line_count(); ++line)
    {
        m_lines.push_back(buffer.line_storage(line));
        add_words(buffer[line], extra);
    }
    m_timestamp = buffer.timestamp();
}

void WordDB::update_db()
{
    const Buffer& buffer = *m_buffer;
    const auto modifs = compute_line_modifications(buffer, m_timestamp);
    m_timestamp = buffer.timestamp();
    if (modifs.empty()) return;

    const ConstArrayView<Codepoint> extra = extra_word_chars(buffer);
    auto replace = [&](const LineModification& modif)
    {
        auto old_line = [&](int i) { return m_lines[(int)modif.old_line + i]->strview(); };
        auto new_line = [&](int i) { return buffer[modif.new_line + i]; };
        if (modif.num_removed != modif.num_added)
        {
            replace_words((int)modif.num_removed, old_line, (int)modif.num_added, new_line, extra);
            return;
        }
        // Line by line, so that each keeps what it shares with its old text.
        for (int i = 0; i < (int)modif.num_added; ++i)
            replace_words(1, [&](int) { return old_line(i); }, 1, [&](int) { return new_line(i); }, extra);
    };

    // Lines edited in place keep the others where they are: typing costs
    // the lines it changed, not the buffer's line count.
    if (std::all_of(modifs.begin(), modifs.end(),
                    [](const LineModification& modif) { return modif.num_removed == modif.num_added; }))
    {
        for (const LineModification& modif : modifs)
        {
            replace(modif);
            for (int i = 0; i < (int)modif.num_added; ++i)
                m_lines[(int)modif.old_line + i] = buffer.line_storage(modif.new_line + i);
        }
        return;
    }

    Lines new_lines;
    new_lines.reserve((int)buffer.line_count());
    int old_pos = 0;
    for (const LineModification& modif : modifs)
    {
        for (; old_pos < (int)modif.old_line; ++old_pos)
            new_lines.push_back(std::move(m_lines[old_pos]));
        replace(modif);
        old_pos += (int)modif.num_removed;
        for (LineCount line = modif.new_line; line < modif.new_line + modif.num_added; ++line)
            new_lines.push_back(buffer.line_storage(line));
    }
    for (; old_pos < (int)m_lines.size(); ++old_pos)
        new_lines.push_back(std::move(m_lines[old_pos]));
    m_lines = std::move(new_lines);
}

RankedMatchList WordDB::find_matching(StringView query)
{
    update_db();
    const UsedLetters letters = used_letters(query);
    RankedMatchList result;
    for (auto& item : m_words)
        if (RankedMatch match{item.value.word->strview(), item.value.letters, query, letters})
            result.push_back(match);
    return result;
}

int WordDB::get_word_occurences(StringView word) const
{
    auto it = m_words.find(word);
    return it == m_words.end() ? 0 : it->value.refcount;
}

void WordDB::on_option_changed(const Option& option)
{
    if (option.name() == "extra_word_chars") rebuild_db();
}

WordDB& get_word_db(const Buffer& buffer)
{
    static const ValueId word_db_id = get_free_value_id();
    Value& value = buffer.values()[word_db_id];
    if (not value) value = Value{TypeTag<WordDB>{}, buffer};
    return value.as<WordDB>();
}

} // namespace Jexmire
