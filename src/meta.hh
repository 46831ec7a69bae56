// Type tags: an empty value that stands for a type, to pick an overload by
// type where no value of that type is at hand. Depends on nothing.
#pragma once

namespace Jexmire
{
namespace Meta
{

template <typename T>
struct Type
{
};

} // namespace Meta
} // namespace Jexmire
