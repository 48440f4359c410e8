// Fuzz target: the configuration library's own readers. The payload up to
// its first zero byte is a shared file, the rest a cluster file read with the
// shared file's resources; selector bit 0 asks for administrator look-ups.
#include <cstdint>
#include <string>

#include "conf/cluster_reader.h"
#include "conf/shared_reader.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t how = in.byte();
    std::string text = in.text();
    size_t cut = text.find('\0');
    std::string shared = text.substr(0, cut);
    std::string cluster = cut == std::string::npos ? "" : text.substr(cut + 1);
    fuzz::TempFile sharedFile(shared);
    sharedConf* conf = kx_readshared(sharedFile.path.c_str());
    if (conf == nullptr)
        return 0;
    fuzz::TempFile clusterFile(cluster);
    kx_readcluster_ex(clusterFile.path.c_str(), conf->info, how & 1);
    return 0;
}
