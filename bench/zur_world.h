// The stand-in provisioning library's world for a benchmark: the world file
// and the hosts file that names its machines, in a directory of the
// benchmark's own, with the name service reading that hosts file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "comm/names/name_service.h"

namespace dok::bench {

inline void writeBenchFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size())
        abort();
    fclose(f);
}

// Writes both files under a new directory named after prefix; the connect
// string of the world.
inline std::string installZurWorld(const std::string& prefix, const std::string& world, const std::string& hosts) {
    std::string dir = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        abort();
    writeBenchFile(dir + "/world.txt", world);
    writeBenchFile(dir + "/hosts", hosts);
    setenv("DISABLE_HNAME_SERVER", "1", 1);
    unsetenv("ZUR_CALL_LOG");
    static std::string hostsDir;
    hostsDir = dir;
    nsInitParams ns = {};
    ns.hostsDir = hostsDir.c_str();
    ns_init_(&ns);
    return "bench::" + dir + "/world.txt";
}

}  // namespace dok::bench
