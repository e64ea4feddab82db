#pragma once

#include <string>

namespace quillet::sources {

// The path the loader opened the object holding `symbol` by, as it knows it (a symbolic link is
// not resolved); `fallback` when the loader cannot tell.
std::string loadedPathOf(const void* symbol, const std::string& fallback);

// "foo.ini" beside "foo.ds": the path with its ".ds" ending replaced (".ini" appended when the
// name has no such ending).
std::string iniPathBeside(const std::string& dataSourcePath);

} // namespace quillet::sources
