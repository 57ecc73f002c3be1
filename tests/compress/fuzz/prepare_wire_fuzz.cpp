// libFuzzer target of PrepareWire for one body kind (VASTOLIN_FUZZ_KIND):
// every input is checked under each option set of wire_check.h, and a
// broken property ends the run with what broke.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "compress/wire_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string problem = vastolin::compress::fixtures::checkEveryOption(VASTOLIN_FUZZ_KIND, body);
  if (!problem.empty()) {
    std::fprintf(stderr, "PrepareWire(%s): %s\n", VASTOLIN_FUZZ_KIND, problem.c_str());
    std::abort();
  }
  return 0;
}
