// Word database: the distinct words of a buffer with their occurrence counts
// and letter masks, for fuzzy word completion. Built on first use, then kept
// up to date line by line from the buffer's changes, and rebuilt when the
// buffer's "extra_word_chars" changes.
#pragma once

#include "array_view.hh"
#include "buffer.hh"
#include "function.hh"
#include "hash_map.hh"
#include "option_manager.hh"
#include "ranked_match.hh"
#include "safe_ptr.hh"
#include "shared_string.hh"
#include "unicode.hh"
#include "vector.hh"

namespace Jexmire
{

// The words of a text in order: maximal runs of word characters (ASCII
// letters and digits, alphanumeric code points, the extra characters). Runs
// longer than max_word_len bytes are skipped whole.
class WordSplitter
{
public:
    static constexpr int max_word_len = 100;

    WordSplitter(StringView content, ConstArrayView<Codepoint> extra_word_chars)
        : m_content(content), m_extra_word_chars(extra_word_chars)
    {
    }

    class Iterator
    {
    public:
        explicit Iterator(const char* begin, const WordSplitter& splitter)
            : m_word_begin{begin}, m_word_end{begin}, m_splitter{&splitter}
        {
            operator++();
        }

        StringView operator*() const { return {m_word_begin, m_word_end}; }
        Iterator& operator++();
        bool operator==(const Iterator& other) const { return m_word_begin == other.m_word_begin; }

    private:
        const char* m_word_begin;
        const char* m_word_end;
        const WordSplitter* m_splitter;
    };

    Iterator begin() const { return Iterator{m_content.begin(), *this}; }
    Iterator end() const { return Iterator{m_content.end(), *this}; }

private:
    StringView m_content;
    ConstArrayView<Codepoint> m_extra_word_chars;
};

using RankedMatchList = Vector<RankedMatch>;

class WordDB final : public OptionWatcher
{
public:
    explicit WordDB(const Buffer& buffer);
    WordDB(WordDB&& other);
    ~WordDB();

    WordDB& operator=(WordDB&&) = delete;

    // Brings the database up to date; the matches view the stored words and
    // stay valid until it changes. Unsorted.
    RankedMatchList find_matching(StringView query);
    // As of the last update.
    int get_word_occurences(StringView word) const;
    // Words counted into or out of the index since creation, full builds
    // included: the work of keeping up with the buffer's changes.
    size_t indexed_words() const { return m_indexed_words; }

private:
    void on_option_changed(const Option& option) override;

    void update_db();
    void rebuild_db();
    void add_words(StringView line, ConstArrayView<Codepoint> extra_word_chars);
    void remove_words(StringView line, ConstArrayView<Codepoint> extra_word_chars);
    void add_word(StringView word);
    void remove_word(StringView word);
    // Counts the words of `num_removed` old lines out and those of
    // `num_added` new lines in, leaving alone the words of the text that
    // the two blocks share at their start and end and, from one line to
    // one line, the words met in both texts side by side.
    void replace_words(int num_removed, FunctionRef<StringView(int)> old_line, int num_added,
                       FunctionRef<StringView(int)> new_line,
                       ConstArrayView<Codepoint> extra_word_chars);

    struct WordInfo
    {
        StringDataPtr word;
        UsedLetters letters;
        int refcount;
    };
    using WordToInfo = HashMap<StringView, WordInfo, MemoryDomain::WordDB>;
    using Lines = Vector<StringDataPtr, MemoryDomain::WordDB>;

    SafePtr<Buffer> m_buffer;
    size_t m_timestamp = 0;
    // A removed word's place goes to the last word: no removal shifts the
    // rest, so a long line's words can leave and come back cheaply.
    WordToInfo m_words;
    // Our own references to the indexed lines, so replaced lines' words can
    // still be removed exactly.
    Lines m_lines;
    size_t m_indexed_words = 0;
};

// The buffer's database, created on first use and kept in its values.
WordDB& get_word_db(const Buffer& buffer);

} // namespace Jexmire
