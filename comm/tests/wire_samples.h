// Sample records of the message codecs, shared by their tests and by the
// writer of the fuzz targets' seeds: a topology tree, a host-information name
// table and host record with room of their own, and two multi-cluster hosts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/topology.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/hinfo_msg.h"
#include "comm/wire/mc_hinfo_msg.h"

namespace wiresample {

// An empty node on the heap, freed with xtree_destroy.
inline xtree* newTree() {
    auto* t = static_cast<xtree*>(malloc(sizeof(xtree)));
    xtree_init(t);
    return t;
}

// A Host node with two sockets of one core each, attributes on the way.
inline xtree* sampleTree() {
    xtree* host = newTree();
    host->type = XTREE_HOST;
    xtree_new_attr(host, XATTR_NODE_MEMORY, XDATA_FLOAT, 8192.0);
    for (int s = 0; s < 2; s++) {
        xtree* sock = nullptr;
        xtree_new_child(host, &sock);
        sock->type = XTREE_SOCKET;
        sock->index = s;
        xtree_new_attr(sock, XATTR_NAME, XDATA_STRING, s == 0 ? "first" : "second");
        xtree* core = nullptr;
        xtree_new_child(sock, &core);
        core->type = XTREE_CORE;
        core->index = 10 + s;
    }
    return host;
}

// A name table of one resource, one type and one model, for encoding.
struct Table {
    char res[8] = "mem", type[8] = "LINUX", model[8] = "PC";
    char* resNames[1] = {res};
    shortKxInfo t{};
    Table() {
        t.nRes = 1;
        t.resName = resNames;
        t.nTypes = 1;
        t.hostTypes[0] = type;
        t.nModels = 1;
        t.hostModels[0] = model;
        t.cpuFactor[0] = 2.0f;
    }
};

// One host record with room of its own, for encoding.
struct Host {
    float thresholds[2] = {1.0f, 2.5f};
    int map[1] = {1};
    int map2[1] = {3};
    char windows[KX_RESREQLEN + 1] = "-";
    xtree* tree = nullptr;
    shortHInfo h{};
    Host() {
        strcpy(h.hostName, "hA");
        h.maxMem = 70000;
        h.maxCpus = 4;
        h.hostAttr = 1;
        h.windows = windows;
        h.thresholds = thresholds;
        h.hostFlags = HINFO_SHARED_RESOURCE;
        h.hostWord1 = 9;
        h.maxSwap = 100;
        h.maxTmp = 200;
        h.numResWords = 1;
        h.resBitMap = map;
        h.resBitMap2 = map2;
        h.pct0 = 4;
        h.pct1 = 8;
        sockaddr_pton(&h.addr, "10.0.0.1");
        h.procs = 16;
        h.pct2 = 8;
        h.pct3 = 2;
    }
    ~Host() { xtree_destroy(tree); }
    void withTree() {
        tree = static_cast<xtree*>(malloc(sizeof(xtree)));
        xtree_init(tree);
        tree->type = XTREE_HOST;
        h.tree = tree;
    }
};

// Two hosts, the first with a tree; freed deep at the end.
struct Hosts {
    std::vector<jxHostInfo> hosts = std::vector<jxHostInfo>(2);
    jxHostInfoArray array{2, nullptr};
    Hosts() {
        const char* addrs[] = {"10.1.2.3", "198.18.0.250"};
        for (int i = 0; i < 2; i++) {
            jxHostInfo& h = hosts[i];
            h = jxHostInfo{};
            snprintf(h.hostName, sizeof h.hostName, "host%d.example", i);
            h.hostNo = 40 + i;
            h.flags = i == 0 ? 1 : 8;
            h.maxMem = 64000 * (i + 1);
            h.pct0 = 2;
            h.pct1 = 8;
            h.pct2 = 16;
            h.pct3 = 32;
            sockaddr_pton(&h.addr, addrs[i]);
        }
        hosts[0].tree = sampleTree();
        array.hosts = hosts.data();
    }
    ~Hosts() {
        for (jxHostInfo& h : hosts)
            freeJxHostInfo(&h);
    }
};

}  // namespace wiresample
