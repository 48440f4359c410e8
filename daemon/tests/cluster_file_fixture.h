// Shared by the tests of the cluster file, its administrators and the local
// cluster's name: the host model of the section tests with hosta, hostb and
// hostc known to the resolver, hosta this host and with hostb a master
// candidate, the local cluster "local" whose cluster file the test writes,
// and the administrators, live-configuration lines and host-cache calls of a
// new process.
#pragma once

#include <string>

#include "base/containers/link.h"
#include "comm/names/host_attrib.h"
#include "daemon/model/live_conf_binding.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/cluster_file.h"
#include "daemon/model/local_cluster.h"
#include "daemon/tests/cluster_section_fixture.h"
#include "tests/support/env_guard.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {

class ClusterFileModel : public ClusterSections {
protected:
    void SetUp() override {
        ClusterSections::SetUp();
        resetClusterFile();
        env_.set("VIRTUAL_HOSTNAME", "hosta");
        nstest::dns().add("hosta", {"198.18.0.1"});
        nstest::dns().add("hostb", {"198.18.0.2"});
        nstest::dns().add("hostc", {"198.18.0.3"});
        setMasterList({"hosta", "hostb"});
        isMasterCandidate = 1;
        snprintf(myClusterName, sizeof myClusterName, "%s", "local");
    }
    void TearDown() override {
        resetClusterFile();
        ClusterSections::TearDown();
    }
    static void resetClusterFile() {
        dok::resetClusterAdmins();
        LiC_confMappingFree();
        dok::resetHostCacheFileName();
        freeLink(hostCacheNamesToRemove, nullptr);
        hostCacheNamesToRemove = nullptr;
        ns_setGetHostAttribFuncPointer_(nullptr);
        myClusterName[0] = '\0';
        dok_debug = 0;
        dok_CheckMode = 0;
    }

    // The configuration directory the shared file was read from.
    static std::string confDir() { return dokParams[DP_NUV_CONFDIR].value; }
    // Writes the local cluster's file in the configuration directory.
    std::string writeCluster(const std::string& text, const std::string& file = "nuv.cluster.local") {
        std::string path = confDir() + "/" + file;
        writeFile(path, text);
        return path;
    }

    // The local cluster read again as in a new process: its hosts and the
    // administrators (whose section counts last a process) forgotten.
    int reread() {
        forget();
        return readCluster2(local_);
    }
    int rereadCluster(int checkMode) {
        forget();
        return readCluster(checkMode);
    }
    void forget() {
        dok::freeClusterHosts(local_);
        dok::resetClusterAdmins();
        myHostPtr = nullptr;
    }

    static std::string admins(const std::string& names = "root") {
        return "Begin ClusterAdmins\nADMINISTRATORS = " + names + "\nEnd ClusterAdmins\n";
    }
    // hosta and hostb servers (hostb with a model, type and run window of its
    // own), hostc a client.
    static std::string hosts() {
        return "Begin Host\nHOSTNAME MODEL TYPE SERVER RUNWINDOW RESOURCES\n"
               "hosta ! ! 1 () ()\n"
               "hostb m1 LINUX64 1 (8:00-18:00) (bigmem)\n"
               "hostc ! ! 0 () ()\n"
               "End Host\n";
    }

    dok::test::EnvGuard env_;
    dok::test::ScopedHook<int (*)(void)> candidateHook_{dokIsMasterCandidateHook, nullptr};
    dok::test::ScopedHook<int (*)(const char*)> kindHook_{dokLocalHostKindHook, nullptr};
};

}  // namespace daemontest
