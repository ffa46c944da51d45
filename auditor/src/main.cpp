// Process entry of quorvane-marrowgate.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::fputs("quorvane-marrowgate 0.2.1\n", stdout);
    return 0;
  }
  std::fputs("quorvane-marrowgate: the scan command is not built yet\n", stderr);
  return 2;
}
