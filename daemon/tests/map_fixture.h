// Shared by the resource-map tests: a model with static and dynamic resources
// of every type, two host types and two models, three servers h1, h2, h3 in
// the local cluster "local" (h9 resolves but is no host of it), and ResourceMap
// sections and records read from temporary files or keyword lists.
#pragma once

#include <string>
#include <vector>

#include "daemon/model/rsrcmap_list.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_map.h"
#include "daemon/tests/host_fixture.h"

namespace daemontest {

class MapModel : public HostModel {
protected:
    void SetUp() override {
        // The host-table model's own shared file is not wanted here.
        SharedModel::SetUp();
        resetHostState();
        if (!predefined_.empty())
            setParam(DP_NUV_PREDEFINED_RESOURCES, predefined_.c_str());
        const std::string resources = section("Resource",
                                              "RESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                                              "snum Numeric - N (static numeric)\n"
                                              "sstr String - - (static text)\n"
                                              "bigmem Boolean - - (big memory)\n"
                                              "fast Boolean - - (fast)\n"
                                              "dnum Numeric 30 Y (dynamic numeric)\n"
                                              "dstr String 30 - (dynamic text)\n");
        ASSERT_EQ(readSharedText(clusterSection() + section("HostType", "TYPENAME\nLINUX64\nSOL\n") +
                                 section("HostModel", "MODELNAME CPUFACTOR ARCHITECTURE\nm1 10.0 a1\nm2 20.0 a2\n") +
                                 resources),
                  0);
        reCheckRes();
        local_ = addCluster("local", nullptr, "f", 1);
        ASSERT_NE(local_, nullptr);
        myClusterPtr = local_;
        h1_ = host("h1", "198.18.0.1", "LINUX64", "m1");
        h2_ = host("h2", "198.18.0.2", "LINUX64", "m2");
        h3_ = host("h3", "198.18.0.3", "SOL", "m1");
        ASSERT_NE(h3_, nullptr);
        nstest::dns().add("h9", {"198.18.0.9"});
        defaultRunEdok = 0;
        dok_CheckError = 0;
    }

    hostNode* host(const std::string& name, const std::string& address, const std::string& type,
                   const std::string& model, std::vector<std::string> res = {}) {
        nstest::dns().add(name, {address});
        Entry e;
        e.name = name;
        e.type = type;
        e.model = model;
        e.res = std::move(res);
        return add(e);
    }

    // Reads one ResourceMap section (the lines after its Begin: the title,
    // the rows given, End) from a file of its own.
    int readMap(const std::string& rows) { return readMapText("RESOURCENAME LOCATION\n" + rows + "End ResourceMap\n"); }
    int readMapText(const std::string& body) {
        lastPath_ = dir_ / ("cluster." + std::to_string(++files_));
        writeFile(lastPath_, body);
        FILE* fp = fopen(lastPath_.c_str(), "r");
        EXPECT_NE(fp, nullptr);
        if (fp == nullptr)
            return -2;
        int lineNum = 0;
        int rc = doresourcemap(fp, lastPath_.c_str(), &lineNum);
        lastLine_ = lineNum;
        fclose(fp);
        return rc;
    }
    // "<function>: <path>(<line>): " for a line of the last map file.
    std::string at(const char* function, int line) const {
        return std::string(function) + ": " + lastPath_ + "(" + std::to_string(line) + "): ";
    }

    // One record handed over as a keyword list (as the Host section does),
    // from "cluster.conf" line 9.
    static int record(const char* name, const char* location, int mapSection = 0) {
        keyList keys[] = {{"LOCATION", nullptr, 0}, {"RESOURCENAME", nullptr, 1}, {nullptr, nullptr, -1}};
        keys[0].val = location != nullptr ? strdup(location) : nullptr;
        keys[1].val = strdup(name);
        int line = 9;
        int rc = checkAndAddResourceMap(keys, "cluster.conf", &line, mapSection);
        freeKeyList(keys);
        return rc;
    }

    static int flags(const char* name) {
        int i = resNameDefined(name);
        return i >= 0 ? allInfo.resItems[i].flags : -1;
    }
    static int instances(const char* name) {
        hostResource* r = inHostResourcs(name);
        return r != nullptr ? r->numInstances : 0;
    }
    static resourceInstance* instance(const char* name, int i) {
        hostResource* r = inHostResourcs(name);
        return r != nullptr && i < r->numInstances ? r->instances[i] : nullptr;
    }
    static std::vector<std::string> hostNames(int n, hostNode* const* hosts) {
        std::vector<std::string> out;
        for (int i = 0; i < n; i++)
            out.emplace_back(hosts[i]->name);
        return out;
    }
    static std::vector<std::string> hostsOf(const resourceInstance* in) {
        return in != nullptr ? hostNames(in->numHosts, in->hosts) : std::vector<std::string>{};
    }
    // The instances a host lists, as "<resource>=<value>".
    static std::vector<std::string> instancesOf(const hostNode* h) {
        std::vector<std::string> out;
        for (int i = 0; i < h->numInstances; i++)
            out.push_back(std::string(h->instances[i]->resName) + "=" + h->instances[i]->value);
        return out;
    }
    // Shared-resource nodes, newest first, as "<resource>:<host> <host>".
    static std::vector<std::string> sharedNodes() {
        std::vector<std::string> out;
        for (const sharedResourceInstance* p = sharedResourceHead; p != nullptr; p = p->next) {
            std::string text = std::string(p->resName) + ":";
            for (const std::string& h : hostNames(p->numHosts, p->hosts))
                text += " " + h;
            out.push_back(text);
        }
        return out;
    }

    std::string predefined_;
    hostNode* h1_ = nullptr;
    hostNode* h2_ = nullptr;
    hostNode* h3_ = nullptr;
};

}  // namespace daemontest
