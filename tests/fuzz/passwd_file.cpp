// Fuzz target: the stored-password file (fixed 128-byte records) loaded into
// the table, looked up, edited, saved and loaded again.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/params.h"
#include "base/passwd_file.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

std::string dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dokfuzz-passwd.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    dir = pattern;
    genParams_[GP_QAL_PASSWD_DIR].value = strdup(dir.c_str());
    // The directory goes when the process ends normally.
    atexit([] {
        unlink((dir + "/" PASSWD_FILE_NAME).c_str());
        rmdir(dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = dir + "/" PASSWD_FILE_NAME;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), (std::streamsize)size);
    }
    if (loadPassword() != 0)
        return 0;
    // The first record's name, as a client would ask for it.
    std::string first(reinterpret_cast<const char*>(data), size >= 64 ? 64 : size);
    first = first.c_str();
    free(getPassFromTab(first.c_str()));
    setPassToTab("fuzzuser", "secret");
    removePassFromTab(first.c_str());
    if (savePassword() == 0)
        loadPassword();
    free(getPassFromTab("fuzzuser"));
    return 0;
}
