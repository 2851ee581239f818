#pragma once

// The program's text is UTF-8. These are its crossings to the system's
// own forms: UTF-16 and wide paths on Windows, bytes taken as they are on
// POSIX. Nothing that can hold user text goes through path(std::string)
// or path.string(), which use the ANSI code page on Windows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vl::sys {

std::filesystem::path toPath(std::string_view utf8);
std::string fromPath(const std::filesystem::path& path);

// The form of a path to hand to the system's file calls. On Windows the
// path made absolute with the "\\?\" prefix ("\\?\UNC\" for a share),
// which lifts the 260-character limit (without it a deep root or model
// folder fails); elsewhere the path as it is. Only for calls: messages and
// records keep the path the user knows.
std::filesystem::path osPath(const std::filesystem::path& path);

// The program's arguments after its name, as UTF-8 (on Windows read from
// the wide command line: main's argv is in the ANSI code page).
std::vector<std::string> commandArguments(int argc, char** argv);

// A variable of the process environment; nothing when it is not set.
std::optional<std::string> environmentVariable(const char* name);

#ifdef _WIN32
// Invalid sequences become U+FFFD rather than failing.
std::wstring toWide(std::string_view utf8);
std::string fromWide(std::wstring_view utf16);
#endif

}  // namespace vl::sys
