// Runs a fuzz target once on each input file, as libFuzzer would, without
// libFuzzer: the regression tests of every build. Arguments are files or
// directories (every regular file in them, in name order). All inputs are
// read before the first one is handled, so a target may confine itself.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

struct Input {
  std::string path;
  std::string bytes;
};

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> FilesOf(const std::string& path) {
  if (!IsDirectory(path)) return {path};
  std::vector<std::string> files;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string file = path + "/" + entry->d_name;
      struct stat st;
      if (entry->d_name[0] != '.' && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        files.push_back(file);
    }
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool Load(const std::string& path, Input& input) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  input.path = path;
  input.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<Input> inputs;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& file : FilesOf(argv[i])) {
      Input input;
      if (!Load(file, input)) {
        fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      inputs.push_back(std::move(input));
    }
  }
  for (const Input& input : inputs) {
    fprintf(stderr, "input %s (%zu bytes)\n", input.path.c_str(), input.bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.bytes.data()), input.bytes.size());
  }
  printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
