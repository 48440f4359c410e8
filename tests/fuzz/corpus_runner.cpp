// The driver of a fuzz target in the ordinary sanitizer build: runs the
// target once over the empty input and once over every file of the folders
// given (in name order), as libFuzzer's "-runs=0" does, so the starting corpus
// is a regression test without a second build under clang. A sanitizer
// report ends the run; the target's own checks abort as under libFuzzer.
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
#ifdef DOK_FUZZ_INITIALIZE
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
#endif

namespace {

// The input files of the path: itself when a file, its regular files when a
// folder.
bool inputsOf(const std::string& path, std::vector<std::string>* files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        files->push_back(path);
        return true;
    }
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return false;
    std::vector<std::string> found;
    while (dirent* e = readdir(d)) {
        const std::string file = path + "/" + e->d_name;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            found.push_back(file);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    files->insert(files->end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef DOK_FUZZ_INITIALIZE
    LLVMFuzzerInitialize(&argc, &argv);
#endif
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        if (!inputsOf(argv[i], &files)) {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[i]);
            return 1;
        }
    }
    // An empty input still comes as a valid pointer, as libFuzzer gives it.
    static const uint8_t kNothing = 0;
    LLVMFuzzerTestOneInput(&kNothing, 0);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.empty() ? &kNothing : reinterpret_cast<const uint8_t*>(bytes.data()),
                               bytes.size());
    }
    printf("%s: %zu inputs run\n", argv[0], files.size() + 1);
    return 0;
}
