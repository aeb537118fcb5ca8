#pragma once
// Slash-separated path texts: namespace path for paths inside stores, archives and URLs, namespace
// filepath for native Linux paths (the same rules, plus Rel and Abs; Match differs only in the
// errors it reports). Pure text operations; only filepath::Abs reads the working directory.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::base {

// The failure of a malformed pattern: "syntax error in pattern".
extern const Error ErrBadPattern;

namespace path {

// The shortest equivalent path by lexical processing: repeated slashes become one, "." elements
// go, ".." removes the element before it (and is dropped right after the root), no trailing slash
// except for "/"; "" becomes ".".
std::string Clean(std::string_view p);
// The non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
// Shell pattern matching of the whole name: '*' (any run of non-'/' bytes), '?' (one non-'/'
// rune), '[...]' / '[^...]' classes of runes and ranges lo-hi (a class matches any rune, '/'
// included), '\\' escapes the next character. A malformed pattern (an unclosed or empty class, a
// '-' that does not join two runes, a trailing '\\') fails with ErrBadPattern, also when the name
// does not match.
Result<bool> Match(std::string_view pattern, std::string_view name);
// The last element, trailing slashes ignored ("." for "", "/" for only slashes).
std::string Base(std::string_view p);
// Everything up to the last '/', cleaned ("." when p has no '/').
std::string Dir(std::string_view p);
// The suffix from the last "." of the last element ("." included), or "".
std::string Ext(std::string_view p);
// Whether p begins with "/".
bool IsAbs(std::string_view p);

}  // namespace path

namespace filepath {

// As in namespace path: the separator is "/" and there are no volume names.
std::string Clean(std::string_view p);
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
// A relative path that Join(base, result) makes equal to target, by lexical processing. Fails with
// "Rel: can't make <target> relative to <base>" when one is absolute and the other not, or when
// the result would have to climb out of an unknown ".." prefix.
Result<std::string> Rel(std::string_view base, std::string_view target);
// p cleaned if absolute, else joined to the working directory.
Result<std::string> Abs(std::string_view p);
// As path::Match, except that a pattern whose malformed part lies after the point where the name
// stopped matching reports no match and no error.
Result<bool> Match(std::string_view pattern, std::string_view name);
std::string Base(std::string_view p);
std::string Dir(std::string_view p);
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace filepath
}  // namespace torvelin::base
