// The main of a fuzz target built without libFuzzer: runs LLVMFuzzerTestOneInput once on each
// file named on the command line, so that a tree built by GCC replays the committed corpus.
// Arguments that start with '-' are libFuzzer's options and are passed by.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  int ran = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name.starts_with("-")) {
      continue;
    }
    std::ifstream file(name, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", name.c_str());
      return 2;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::printf("ran %s (%zu bytes)\n", name.c_str(), bytes.size());
    ++ran;
  }
  return ran > 0 ? 0 : 2;
}
