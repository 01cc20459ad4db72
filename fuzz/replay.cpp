// SPDX-License-Identifier: Apache-2.0
// Replays a fuzz target's inputs without libFuzzer, so that every build and
// platform runs them: each file of the folders given, in name order, goes once
// through LLVMFuzzerTestOneInput, which aborts on a finding. The name goes
// out first, so the last one printed is the culprit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  std::size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(argv[i], error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file()) files.push_back(it->path());
    }
    if (error) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.message().c_str());
      return 2;
    }
    std::sort(files.begin(), files.end());
    for (const std::filesystem::path& file : files) {
      // A buffer of exactly the input's size, as libFuzzer gives, so that the
      // sanitizers see a read past its end.
      const auto size = static_cast<std::size_t>(std::filesystem::file_size(file, error));
      std::unique_ptr<std::uint8_t[]> data;
      std::ifstream in;
      if (!error) {
        data = std::make_unique<std::uint8_t[]>(size);
        in.open(file, std::ios::binary);
      }
      if (error ||
          !in.read(reinterpret_cast<char*>(data.get()), static_cast<std::streamsize>(size))) {
        std::fprintf(stderr, "%s: cannot read\n", file.string().c_str());
        return 2;
      }
      std::printf("%s\n", file.string().c_str());
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(data.get(), size);
      ++count;
    }
  }
  if (count == 0) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }
  std::printf("%lu inputs replayed\n", static_cast<unsigned long>(count));
  return 0;
}
