#pragma once
// Slash-separated path texts with Go's semantics: package path (paths inside stores, archives
// and URLs) and package path/filepath as it behaves on Linux (native paths). Pure text
// operations; only filepath::Abs reads the working directory.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace torvelin::base {

// The failure of a malformed pattern: "syntax error in pattern" (Go's path.ErrBadPattern).
extern const Error ErrBadPattern;

namespace path {

// Go's path.Clean: the shortest equivalent path by lexical processing: repeated slashes become
// one, "." elements go, ".." removes the element before it (and is dropped right after the
// root), no trailing slash except for "/"; "" becomes ".".
std::string Clean(std::string_view p);
// Go's path.Join: the non-empty elements joined by "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
// Go's path.Match: shell pattern matching of the whole name: '*' (any run of non-'/' bytes),
// '?' (one non-'/' rune), '[...]' / '[^...]' classes with ranges, '\\' escapes. A malformed
// pattern fails with ErrBadPattern, also when the name does not match.
Result<bool> Match(std::string_view pattern, std::string_view name);
// Go's path.Base: the last element ("." for "", "/" for only slashes).
std::string Base(std::string_view p);
// Go's path.Dir: everything but the last element, cleaned.
std::string Dir(std::string_view p);
// Go's path.Ext: the suffix from the last "." of the last element, or "".
std::string Ext(std::string_view p);
// Whether p begins with "/".
bool IsAbs(std::string_view p);

}  // namespace path

namespace filepath {

// Go's path/filepath on Linux: the separator is "/" and there are no volume names.
std::string Clean(std::string_view p);
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
// Go's filepath.Rel: a relative path that Join(base, result) makes equal to target, by lexical
// processing. Fails with "Rel: can't make <target> relative to <base>" when one is absolute and
// the other not, or when the result would have to climb out of an unknown ".." prefix.
Result<std::string> Rel(std::string_view base, std::string_view target);
// Go's filepath.Abs: p cleaned if absolute, else joined to the working directory.
Result<std::string> Abs(std::string_view p);
// Go's filepath.Match. Unlike path::Match, a pattern whose malformed part lies after the point
// where the name stopped matching reports no match and no error (Go's filepath behaviour).
Result<bool> Match(std::string_view pattern, std::string_view name);
std::string Base(std::string_view p);
std::string Dir(std::string_view p);
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);

}  // namespace filepath
}  // namespace torvelin::base
