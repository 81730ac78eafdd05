#pragma once
// Text operations behind the "path", "directoryPath" and "fileName" rules:
// lexical path cleaning, the case-folded folder prefix test and the name glob.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/wyrerr/wyrerr.h"

namespace policyrules::internal {

// Lexical cleaning of a "/"-separated path: repeated "/" collapse, "."
// elements go, ".." removes the element before it (at the root it goes; at
// the start of a relative path it stays), a trailing "/" goes except on the
// root, and the empty path becomes ".". The file system is never consulted.
std::string CleanPath(std::string_view path);
// True when CleanPath(path) == path; lets callers skip the copy.
bool IsCleanPath(std::string_view path);

// Whether `a` and `b` are equal under simple case folding, compared code
// point by code point. A byte that begins no valid UTF-8 sequence equals
// only the same byte.
bool EqualFold(std::string_view a, std::string_view b);

// Whether cleaned `folder` lies in or below cleaned `dir`: the first
// len(dir) bytes of folder equal dir under case folding and folder ends
// there or goes on with "/". A `dir` of "/" holds every absolute folder.
bool FolderInside(std::string_view folder, std::string_view dir);

// Glob match of the whole `name`: "*" matches any run of characters other
// than "/", "?" one UTF-8 character other than "/" (an invalid byte counts
// as one), a backslash makes the next character literal, anything else
// matches itself with letter case significant. Matching works on whole
// characters: a star never ends inside one, nor does a literal match part. "[" and "]" have no
// class meaning: in a pattern they must be escaped, and a bare one (or a trailing backslash) makes
// the pattern malformed. Returns the match, or the error "syntax error in pattern".
wyrerr::Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace policyrules::internal
