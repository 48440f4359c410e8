// Fuzz target: task files (LocalTasks and RemoteTasks sections of "+" and "-"
// entries) read into the four tables, written out again and read back, which
// must give the same four tables.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/containers/hash_table.h"
#include "comm/client/task_file.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// A table's entries, sorted: name, and requirement ("\x01" for none).
std::vector<std::pair<std::string, std::string>> entriesOf(hTab* table) {
    std::vector<std::pair<std::string, std::string>> out;
    hTabIter iter;
    for (hEnt* ent = h_firstEnt_(table, &iter); ent != nullptr; ent = h_nextEnt_(&iter))
        out.emplace_back(ent->keyname, ent->hData != nullptr ? static_cast<const char*>(ent->hData) : "\x01");
    std::sort(out.begin(), out.end());
    return out;
}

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
    bool sameAs(Tables& o) {
        return entriesOf(&localRemovals) == entriesOf(&o.localRemovals) &&
               entriesOf(&remoteRemovals) == entriesOf(&o.remoteRemovals) &&
               entriesOf(&local) == entriesOf(&o.local) && entriesOf(&remote) == entriesOf(&o.remote);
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
        // The removal tables travel only when the reader keeps them.
        Tables back;
        if (back.read(out.path, 1) != 0 || !back.sameAs(tables)) {
            fprintf(stderr, "fuzz: a written task file does not read back as the same tables\n");
            abort();
        }
    }
    return 0;
}
