// Word database: splitting, incremental maintenance from line modifications,
// and matching by letter masks then fuzzy ranking.
#include "word_db.hh"

#include "assert.hh"
#include "line_modification.hh"
#include "utf8.hh"
#include "value.hh"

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
      m_words{std::move(other.m_words)}, m_lines{std::move(other.m_lines)}
{
    m_buffer->options().unregister_watcher(other);
    m_buffer->options().register_watcher(*this);
}

WordDB::~WordDB()
{
    if (m_buffer) m_buffer->options().unregister_watcher(*this);
}

void WordDB::add_words(StringView line, ConstArrayView<Codepoint> extra)
{
    for (StringView word : WordSplitter{line, extra})
    {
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
}

void WordDB::remove_words(StringView line, ConstArrayView<Codepoint> extra)
{
    for (StringView word : WordSplitter{line, extra})
    {
        auto it = m_words.find(word);
        jex_assert(it != m_words.end() and it->value.refcount > 0);
        if (--it->value.refcount == 0) m_words.remove(it);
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

    Lines new_lines;
    new_lines.reserve((int)buffer.line_count());
    const ConstArrayView<Codepoint> extra = extra_word_chars(buffer);
    int old_pos = 0;
    for (const LineModification& modif : modifs)
    {
        for (; old_pos < (int)modif.old_line; ++old_pos)
            new_lines.push_back(std::move(m_lines[old_pos]));
        for (int i = 0; i < (int)modif.num_removed; ++i, ++old_pos)
            remove_words(m_lines[old_pos]->strview(), extra);
        for (LineCount line = modif.new_line; line < modif.new_line + modif.num_added; ++line)
        {
            new_lines.push_back(buffer.line_storage(line));
            add_words(buffer[line], extra);
        }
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
