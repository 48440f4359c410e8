// Fuzz target: the configuration library's own readers. Without selector bit
// 1 the payload up to its first zero byte is a shared file, the rest a
// cluster file read with the shared file's resources (bit 0 asks for
// administrator look-ups). With bit 1 the payload is a conditional
// configuration file, read with the conditions the later selector bits set,
// joined (bit 2) or raw, or as sections (bit 3).
#include <cstdint>
#include <string>

#include "conf/cluster_reader.h"
#include "conf/cond_conf.h"
#include "conf/section.h"
#include "conf/shared_reader.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

void readConditional(uint8_t how, const std::string& text) {
    fuzz::TempFile file(text);
    condConf* conf = kx_getconf(file.path.c_str());
    if (conf == nullptr)
        return;
    for (int i = 0; i < conf->numConds; i++)
        conf->values[i] = (how >> (4 + i % 4)) & 1;
    int lineNum = 0;
    if (how & 8) {
        while (char* begin = getBeginLine_conf(conf, &lineNum))
            doSkipSection_conf(conf, &lineNum, file.path.c_str(), begin);
    } else {
        while (getNextLineC_conf(conf, &lineNum, how & 4) != nullptr) {
        }
    }
    kx_freeconf(conf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t how = in.byte();
    std::string text = in.text();
    if (how & 2) {
        readConditional(how, text);
        return 0;
    }
    size_t cut = text.find('\0');
    std::string shared = text.substr(0, cut);
    std::string cluster = cut == std::string::npos ? "" : text.substr(cut + 1);
    fuzz::TempFile sharedFile(shared);
    sharedConf* conf = kx_readshared(sharedFile.path.c_str());
    if (conf == nullptr)
        return 0;
    fuzz::TempFile clusterFile(cluster);
    dok::lib::readClusterFile(clusterFile.path.c_str(), conf->info, how & 1);
    return 0;
}
