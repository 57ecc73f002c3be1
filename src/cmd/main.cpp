// The vastolin executable: command words dispatch to their handlers.
#include <cstdio>
#include <string_view>

#ifndef VASTOLIN_VERSION
#define VASTOLIN_VERSION "dev"
#endif

int main(int argc, char** argv) {
  std::string_view word = argc > 1 ? std::string_view(argv[1]) : std::string_view("version");
  if (word == "version" || word == "--version") {
    std::printf("vastolin %s\n", VASTOLIN_VERSION);
    return 0;
  }
  std::fprintf(stderr, "vastolin: unknown command %s\n", argv[1]);
  return 1;
}
