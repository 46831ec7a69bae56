// Highlighters: objects that rewrite what a window shows, in passes. So far
// only the pass flags and the base with its passes; the highlighting entry
// points come with the display. Depends on flags.
#pragma once

#include "flags.hh"

namespace Jexmire
{

enum class HighlightPass
{
    Replace = 1 << 0,
    Wrap = 1 << 1,
    Move = 1 << 2,
    Colorize = 1 << 3,

    All = Replace | Wrap | Move | Colorize,
};

constexpr bool with_bit_ops(Meta::Type<HighlightPass>)
{
    return true;
}

class Highlighter
{
public:
    Highlighter(HighlightPass passes) : m_passes(passes) {}
    virtual ~Highlighter() = default;

    Highlighter(const Highlighter&) = delete;
    Highlighter& operator=(const Highlighter&) = delete;

    virtual bool has_children() const { return false; }

    HighlightPass passes() const { return m_passes; }

private:
    const HighlightPass m_passes;
};

} // namespace Jexmire
