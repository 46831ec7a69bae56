// Face registries: named faces per scope level, each level chained to the
// enclosing one, the root holding the built-in faces; and the face
// description syntax "[<fg>][,<bg>[,<underline>]][+<attr>][@base]" or a bare
// face name. Depends on faces and the hash map.
#pragma once

#include "face.hh"
#include "hash_map.hh"
#include "safe_ptr.hh"
#include "string.hh"

namespace Jexmire
{

// A face laid over the face named `base` (none when empty).
struct FaceSpec
{
    Face face = {};
    String base = {};

    friend bool operator==(const FaceSpec&, const FaceSpec&) = default;
};

// Throws runtime_error on a malformed description, and lets the colour
// reader's errors through.
FaceSpec parse_face(StringView facedesc);

class FaceRegistry : public SafeCountable
{
public:
    using FaceMap = HashMap<String, FaceSpec, MemoryDomain::Faces>;

    // The root registry, holding the built-in faces.
    FaceRegistry();
    // An empty level; the parent must outlive it.
    FaceRegistry(FaceRegistry& parent) : m_parent(&parent) {}

    FaceRegistry(const FaceRegistry&) = delete;
    FaceRegistry& operator=(const FaceRegistry&) = delete;

    void reparent(FaceRegistry& parent) { m_parent = &parent; }

    // The face a description stands for here; an unknown base name adds
    // nothing. The text form throws as parse_face does.
    Face operator[](StringView facedesc) const;
    Face operator[](const FaceSpec& parsed) const;

    // Defines or redefines `name` at this level. Throws "face '<name>' already
    // defined" (without override), "invalid face name: '<name>'", the parser's
    // errors or "face cycle detected", having changed nothing.
    void add_face(StringView name, StringView facedesc, bool override = false);
    // This level only; an absent name is ignored.
    void remove_face(StringView name);

    // Each visible name once with its innermost description, over at most three levels.
    FlattenedMaps<FaceMap> flatten_faces() const
    {
        return {{m_parent and m_parent->m_parent ? &m_parent->m_parent->m_faces : nullptr,
                 m_parent ? &m_parent->m_faces : nullptr, &m_faces}};
    }

private:
    Face resolve_spec(const FaceSpec& parsed) const;

    SafePtr<FaceRegistry> m_parent;
    FaceMap m_faces;
};

} // namespace Jexmire
