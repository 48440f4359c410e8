// Applies the environment file's settings to the name service, the address
// helpers and the log, after the configuration library has read them.
#include "comm/names/ns_setup.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/seams.h"
#include "conf/env_file.h"
#include "conf/mode.h"
#include "comm/names/name_service.h"
#include "comm/names/ns_internal.h"
#include "comm/net/ip_mask.h"
#include "comm/net/sockaddr.h"

namespace {

bool hasText(const char* s) {
    return s != nullptr && *s != '\0';
}

// Preferred address masks, which order the addresses of multi-homed hosts.
int buildPreferredMaskList(const char* text) {
    if (nuvPreferredIPMaskList != nullptr) {
        jop_free_ip_mask_list(nuvPreferredIPMaskList);
        nuvPreferredIPMaskList = nullptr;
    }
    return jop_init_ip_mask_list(text, &nuvPreferredIPMaskList);
}

// The name service's diagnostics go to the library log.
void nsLogFunc(int level, const char* text) {
    if (text != nullptr)
        kx_syslog(level, "%s", text);
}

// The directory whose "hosts" file the name service reads.
const char* hostsFileDir() {
    const char* qal = genParams_[GP_QAL_CONFDIR].value;
    if (!nuvEnabled)
        return qal;
    const char* nuv = genParams_[GP_NUV_CONFDIR].value;
    char path[256];
    struct stat st;
    if (hasText(nuv)) {
        int n = snprintf(path, sizeof path, "%s/hosts", nuv);
        // A directory too long for the path is never cut into another file's name.
        if (n >= 0 && static_cast<size_t>(n) < sizeof path && stat(path, &st) == 0)
            return nuv;
    }
    kx_syslog(LOG_NOTICE, "initenv_: could not find a hosts file in NUV_CONFDIR, using QAL_CONFDIR.");
    return qal;
}

// Configures the name service from the parameter table; the configuration
// library keeps its own copy of the domain suffixes for the older host cache.
void setUpNameService(const char* hostsDir) {
    nsInitParams p = {};
    p.hostsDir = hostsDir;
    p.hostCachePttl = genParams_[GP_NUV_HOST_CACHE_PTTL].value;
    p.hostCacheNttl = genParams_[GP_NUV_HOST_CACHE_NTTL].value;
    p.hostCacheDisable = genParams_[GP_NUV_HOST_CACHE_DISABLE].value;
    p.dhcpEnv = genParams_[GP_NUV_DHCP_ENV].value;
    p.stripDomain = genParams_[GP_NUV_STRIP_DOMAIN].value;
    p.preferDualStack = isEnableSupport4IPv6() ? genParams_[GP_NUV_DUALSTACK_PREFER_IPV6].value : nullptr;
    p.preferredMask = genParams_[GP_NUV_PREFERRED_IP_MASK].value;
    p.logFunc = nsLogFunc;
    p.logClass = logclass;
    p.sharedDir = genParams_[GP_KXB_SHAREDIR].value;
    p.regHostsCache = genParams_[GP_QAL_REG_HOSTCACHE].value;
    ns_init_(&p);
    dok::nsNameTheLog_();
    free(stripDomains_);
    stripDomains_ = ns_getDupOfStripDomain_();
}

int applyConf() {
    if (buildPreferredMaskList(genParams_[GP_NUV_PREFERRED_IP_MASK].value) != 0) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    setUpNameService(hostsFileDir());
    return 0;
}

void switchAddressFamilies(int on) {
    controlSupport4IPv6(on);
}

}  // namespace

void dok::nsApplyConfOnFirstUse(void) {
    if (nsConf.configured || !confInitDone)
        return;
    dok::nsSetUp_();
    // The hooks were in place but the reading that ran them came first.
    if (!nsConf.configured)
        applyConf();
}

void dok::nsSetUp_(void) {
    if (kxEnvLoadedHook == applyConf)
        return;
    kxEnvLoadedHook = applyConf;
    kxAddressFamilyHook = switchAddressFamilies;
    kxOfficialHostNameHook = ns_getHostNameByName_;
    if (confInitDone) {
        switchAddressFamilies(ipv6Support);
        applyConf();
    }
}
