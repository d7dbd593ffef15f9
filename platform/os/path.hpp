// Slash-separated paths by the lexical rules of Go's path package (not the
// normal form of std::filesystem): Clean("") is ".", Clean("a/") is "a",
// Clean("/../x") is "/x", and Join cleans its result.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarnisol::platform::filepath {

std::string Clean(std::string_view path);
// Joins the non-empty elements with '/' and cleans the result; "" when all
// are empty.
std::string Join(std::initializer_list<std::string_view> elems);
template <class... S>
std::string Join(const S&... elems) {
  return Join({std::string_view(elems)...});
}
// The last element ("." for "", "/" for all slashes).
std::string Base(std::string_view path);
// All but the last element, cleaned.
std::string Dir(std::string_view path);
// The suffix from the last '.' of the last element, or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// Directory (with its trailing slash) and file parts.
std::pair<std::string, std::string> Split(std::string_view path);

}  // namespace tarnisol::platform::filepath
