/*
 * Gives the process one scratch directory, created on first use and deleted when static objects
 * are destroyed, and turns failures into aborts. writeFile reports a failed write through broken,
 * so an I/O problem stops the run just as a failed check does. Because abort skips static
 * destructors, the directory stays behind after a crash.
 */
#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace vl::fuzz {

namespace {

std::filesystem::path makeScratch() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vl-fuzz-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

struct Scratch {
  std::filesystem::path path = makeScratch();
  pid_t owner = ::getpid();
  ~Scratch() {
    // A forked child (libFuzzer -fork) must not remove its parent's files.
    if (::getpid() != owner) return;
    // With an error_code a failed removal is reported without throwing; an exception leaving this
    // destructor would terminate the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratchDir() {
  static Scratch s;
  return s.path;
}

void writeFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) broken("cannot write scratch file", path.string());
}

void broken(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\n== fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty())
    std::fprintf(stderr, "== %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace vl::fuzz
