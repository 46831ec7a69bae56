// Display atoms and lines: runs of text in one face, and screen rows made of
// them, as the user interfaces draw them.
// Depends on the core string and vector types and on faces.
#pragma once

#include "face.hh"
#include "memory.hh"
#include "string.hh"
#include "vector.hh"

namespace Jexmire
{

// A run of text in one face. Only atoms that carry their own text exist so
// far; atoms that stand for a buffer range come with the buffers.
struct DisplayAtom : public UseMemoryDomain<MemoryDomain::Display>
{
    enum class Type
    {
        Range,
        ReplacedRange,
        Text
    };

    DisplayAtom(String text, Face face) : face(face), m_type(Type::Text), m_text(std::move(text)) {}
    explicit DisplayAtom(String text) : DisplayAtom(std::move(text), Face{}) {}

    // The shown text; a view valid while the atom lives unchanged.
    StringView content() const { return m_text; }
    Type type() const { return m_type; }
    bool has_buffer_range() const { return m_type != Type::Text; }
    bool empty() const { return m_text.empty(); }

    bool operator==(const DisplayAtom& other) const
    {
        return face == other.face and m_type == other.m_type and content() == other.content();
    }

    Face face;

private:
    Type m_type;
    String m_text;
};

using AtomList = Vector<DisplayAtom, MemoryDomain::Display>;

// One screen row: atoms in display order.
class DisplayLine : public UseMemoryDomain<MemoryDomain::Display>
{
public:
    using iterator = AtomList::iterator;
    using const_iterator = AtomList::const_iterator;

    DisplayLine() = default;
    DisplayLine(AtomList atoms) : m_atoms(std::move(atoms)) {}
    DisplayLine(String text, Face face) { m_atoms.emplace_back(std::move(text), face); }

    iterator begin() { return m_atoms.begin(); }
    iterator end() { return m_atoms.end(); }
    const_iterator begin() const { return m_atoms.begin(); }
    const_iterator end() const { return m_atoms.end(); }

    const AtomList& atoms() const { return m_atoms; }

    // Appends and returns the new last atom (valid until the next change).
    DisplayAtom& push_back(DisplayAtom atom)
    {
        m_atoms.push_back(std::move(atom));
        return m_atoms.back();
    }

private:
    AtomList m_atoms;
};

} // namespace Jexmire
