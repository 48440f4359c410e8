// The stand-in provisioning library's world for a benchmark: the world file
// and the hosts file that names its machines, in a directory of the
// benchmark's own, with the name service reading that hosts file.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/names/name_service.h"
#include "provision/rv_zur.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"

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

// Fresh module settings over the world (log lines to log), the library from
// zurDir loaded and logged on once per process.
inline void logOnToZurWorld(const std::string& connect, const char* zurDir, wmc_log_callback_t log) {
    wmc_init_params_t init = {};
    init.log_callback = log;
    _wmc_gparam_init(&_gparams, &init);
    _gparams.connect_string = strdup(connect.c_str());
    if (zurClient == nullptr && rv_init_zur(zurDir, 0, _wmc_syslog) < 0)
        abort();
    _wmc_set_ready();
    if ((_gparams.wmc_status & WMC_STATUS_LOGGED_ON) == 0) {
        if (rv_logon(_gparams.connect_string) < 0)
            abort();
        _gparams.wmc_status |= WMC_STATUS_LOGGED_ON;
    }
}

}  // namespace dok::bench
