// Fuzz target: task files (LocalTasks and RemoteTasks sections of "+" and "-"
// entries) read into the four tables, written out again and read back.
#include <string>

#include "base/containers/hash_table.h"
#include "comm/client/task_file.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

struct Tables {
    hTab localRemovals, remoteRemovals, local, remote;
    Tables() {
        for (hTab* t : {&localRemovals, &remoteRemovals, &local, &remote})
            h_initTab_(t, 0);
    }
    ~Tables() {
        for (hTab* t : {&localRemovals, &remoteRemovals, &local, &remote})
            h_delTab_(t);
    }
    int read(const std::string& path, int keepRemovals) {
        return readtaskfile_(path.c_str(), &localRemovals, &remoteRemovals, &local, &remote, keepRemovals);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    int keepRemovals = in.byte() & 1;
    fuzz::TempFile file(in.text());
    Tables tables;
    tables.read(file.path, keepRemovals);
    fuzz::TempFile out("");
    if (writetaskfile_(out.path.c_str(), &tables.localRemovals, &tables.remoteRemovals, &tables.local,
                       &tables.remote) == 0) {
        Tables back;
        back.read(out.path, keepRemovals);
    }
    return 0;
}
