// The JSON-RPC user interface: the editor driven through JSON-RPC 2.0 on
// standard input and output. So far only the JSON forms of the drawn types.
// Depends on the JSON writer and the display types.
#pragma once

#include "display_buffer.hh"
#include "face.hh"
#include "json.hh"

namespace Jexmire
{

// A named colour as its name, a colour of alpha 17 as "#rrggbb", any other
// as its "rgb:"/"rgba:" text; always a JSON string.
String to_json(Color color);
// The names of the flags set, as a JSON array of strings.
String to_json(Attribute attributes);
String to_json(Face face);
// { "face": ..., "contents": ... } with the atom's shown text.
String to_json(const DisplayAtom& atom);
// The array of the line's atoms.
String to_json(const DisplayLine& line);

} // namespace Jexmire
