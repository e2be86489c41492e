// Splitting a command line into an argument vector, as KxProcess::system does before it starts
// the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KxPlatformExport.h"

namespace kxplatform {

// Splits `line` into words by POSIX shell quoting rules, quote removal only:
//
//   /sbin/iscsiadm -m node -p 'a b' -T "x\"y" c\ d ''   ->   /sbin/iscsiadm -m node -p [a b] [x"y] [c d] []
//
// Blanks, tabs and newlines separate words. '...' keeps everything up to the next ' literally.
// "..." keeps everything literally except \" \\ \$ \` (the backslash is dropped) and \newline
// (both are dropped). Outside quotes a backslash makes the next character ordinary, and
// \newline is dropped. A quoted empty text ('' or "") is one empty word. No other character is
// special: nothing is expanded or globbed, # starts no comment, and ; | & < > ( ) $ ` are
// ordinary characters.
//
// Returns true and replaces `argv` with the words. Returns false, leaves `argv` unspecified and
// sets *error (when not null) to the reason for an unterminated quote, a backslash at the very end,
// or a NUL character (which no program argument can hold).
KXPLATFORM_API bool splitCommandLine(std::string_view line, std::vector<std::string>& argv, std::string* error);

}  // namespace kxplatform
