// Prints the descriptors this process was started with ("0 1 2"), for tests
// that check what a child of the launcher inherits. With an argument, the
// list goes to that file instead (written whole, by a rename); further
// arguments, such as the URL a browser opener gets, are ignored.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

int main(int argc, char** argv) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 2;
  std::set<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.insert(fd);
  }
  ::closedir(d);
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  text += "\n";
  if (argc < 2) return std::fputs(text.c_str(), stdout) >= 0 ? 0 : 2;
  const std::string tmp = std::string(argv[1]) + ".part";
  std::FILE* out = std::fopen(tmp.c_str(), "w");
  if (out == nullptr) return 2;
  std::fputs(text.c_str(), out);
  if (std::fclose(out) != 0) return 2;
  return std::rename(tmp.c_str(), argv[1]) == 0 ? 0 : 2;
}
