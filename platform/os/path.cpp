/*
 * Works on the text of a path alone and never asks the file system, so symbolic links are not
 * followed. Join and Dir pass their results through Clean, while Base, Ext and Split cut the path
 * as given.
 */
#include "platform/os/path.hpp"

namespace tarnisol::platform::filepath {

// Builds the result element by element. For "a/../../b", "a" is added and removed again, the
// second ".." is kept and raises the floor to 2, and "b" gives "../b".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  if (rooted) out.push_back('/');
  // out[0, floor) cannot be removed by "..": the root, or leading ".." elements.
  std::size_t floor = out.size();
  std::size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (path[r] == '/') {
      ++r;  // empty element
      continue;
    }
    std::size_t end = path.find('/', r);
    if (end == std::string_view::npos) end = n;
    std::string_view elem = path.substr(r, end - r);
    r = end;
    if (elem == ".") continue;
    if (elem == "..") {
      if (out.size() > floor) {
        // Drop the last element and the separator before it.
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing to go back over: keep the "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Protects the kept ".." from a later one: "../.." must stay as it is.
        floor = out.size();
      }
      continue;
    }
    // No separator is due at the very start or right after the root slash.
    if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps Join("", "a") at "a"; a separator for the empty one would make
    // it "/a".
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  std::size_t i = path.rfind('/');
  // The slash stays in the slice so that "/a" gives "/" and not an empty string, which Clean turns
  // into ".".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1);
  return Clean(dir);
}

std::string Ext(std::string_view path) {
  // Scans from the end, so "x.tar.gz" gives ".gz"; stopping at a slash keeps the dot in "a.d/b"
  // from counting.
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

// The two parts joined give the input back: "/a/b" splits into "/a/" and "b".
std::pair<std::string, std::string> Split(std::string_view path) {
  std::size_t i = path.rfind('/');
  if (i == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, i + 1)), std::string(path.substr(i + 1))};
}

}  // namespace tarnisol::platform::filepath
