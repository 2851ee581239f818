#include "updater/script.hpp"

#include <fmt/format.h>

namespace vl::updater {

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// One word for the shell, whatever the path holds.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string shellScript(const std::filesystem::path& newExe, const std::filesystem::path& exe,
                        const std::filesystem::path& backup, std::chrono::seconds delay) {
  const std::string n = shellQuote(newExe.string());
  const std::string e = shellQuote(exe.string());
  const std::string b = shellQuote(backup.string());
  // The new launcher gets a session of its own where setsid exists; the
  // script's own session already keeps it apart from the old terminal.
  return fmt::format(
      "#!/bin/sh\n"
      "sleep {0}\n"
      "if mv -f -- {1} {2}; then\n"
      "    rm -f -- {3}\n"
      "    if command -v setsid >/dev/null 2>&1; then\n"
      "        setsid {2} </dev/null &\n"
      "    else\n"
      "        {2} </dev/null &\n"
      "    fi\n"
      "else\n"
      "    echo \"Update failed, restoring backup...\"\n"
      "    mv -f -- {3} {2}\n"
      "fi\n"
      "rm -f -- \"$0\"\n",
      delay.count(), n, e, b);
}

std::string batchScript(const std::filesystem::path& newExe, const std::filesystem::path& exe,
                        const std::filesystem::path& backup, std::chrono::seconds delay) {
  const std::string n = newExe.string();
  const std::string e = exe.string();
  const std::string b = backup.string();
  return fmt::format(
      "@echo off\n"
      "timeout /t {} /nobreak >nul\n"
      "move /Y \"{}\" \"{}\"\n"
      "if errorlevel 1 (\n"
      "    echo Update failed, restoring backup...\n"
      "    move /Y \"{}\" \"{}\"\n"
      ") else (\n"
      "    del \"{}\"\n"
      "    start \"\" \"{}\"\n"
      ")\n"
      "del \"%~f0\"\n",
      delay.count(), n, e, b, e, b, e);
}

}  // namespace

std::string updateScriptName() { return kWindows ? "update.bat" : "update.sh"; }

std::string updateScriptText(const std::filesystem::path& newExe, const std::filesystem::path& exe,
                             const std::filesystem::path& backup, std::chrono::seconds delay) {
  return kWindows ? batchScript(newExe, exe, backup, delay) : shellScript(newExe, exe, backup, delay);
}

}  // namespace vl::updater
