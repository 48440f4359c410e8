// Messages of master election and host registration between daemons: the
// master's announcement with its block and tail, the minimal configuration a
// host without configuration files gets from the master, a host's static
// information, and the registration between the masters of clusters.
//
// An announcement datagram is: header, masterReg, then (when masterReg.flags
// has MASTER_REG_ANN_CONF) a masterAnnSDOKConf followed by a minSDokConfData
// when the block's flags have SDOK_CONF_FOLLOWS, then the tail
// (xdr_masterRegExt). Receivers look for the block only in messages of version
// 17 or later.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <rpc/xdr.h>

#include "base/time/time_window.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"

// Bits of masterReg.flags this layer knows of; the master's announcement
// defines the others.
#define MASTER_REG_MASK_VALID 0x10   // the mask words are valid
#define MASTER_REG_ANN_CONF 0x80     // the announcement block follows the body

// Bits of masterAnnSDOKConf.flags.
#define SDOK_CONF_FOLLOWS 0x1        // a minSDokConfData follows the block
#define SDOK_CONF_FETCH 0x2          // fetch it over TCP, staggered by hostIndex
#define SDOK_CONF_MULTI_CLUSTER 0x4  // multi-cluster mode

// The master's announcement.
struct masterReg {
    char clusterName[KX_NAMELEN + 1];
    char masterName[KX_HOSTNAMELEN + 1];
    int flags;
    unsigned int seqNo;
    int checkSum;             // the cluster's configuration checksum
    uint16_t portno;          // the master's port, network order
    int reserved;             // carried, not interpreted
    int numMaskWords;
    int* maskWords;           // heap, numMaskWords ints
    char* lastConfUpdate;     // heap, "<seconds>.<microseconds>" (the tail)
};

// The announcement block.
struct masterAnnSDOKConf {
    int flags;
    short hostIndex;          // the receiving host's place in the staggering
};

// One resource after the eleven built-in ones.
struct sdokResItem {
    char name[KX_NAMELEN + 1];
    int valueType;
    int orderType;
    int flags;
    int interval;
};

// One link of the chain of shared-resource instance names.
struct sdokNameLink {
    sdokNameLink* next;
    char* name;               // heap
};

// The minimal configuration the master hands to a host that keeps no
// configuration files. Everything behind a pointer is heap memory that the
// free direction of xdr_minSDokConfData releases.
struct minSDokConfData {
    int defaultRunEdok;
    int nClusAdmins;
    int* clusAdminIds;
    char** clusAdminNames;
    float exchIntvl;
    float sampleIntvl;
    short hostInactivityLimit;
    short masterInactivityLimit;
    short retryLimit;
    short keepTime;
    sdokResItem* resItems;    // nRes - 11 descriptions
    int nRes;
    int numIndx;
    int numUsrIndx;
    unsigned short clusterCheckSum;
    char* clusterText;
    char* windowText;         // the receiving host's run-window expression
    int windowCounts[8];
    windowInterval_t* windowLists[8];   // one list per day, windowCounts[i] intervals
    time_t windowTime;
    float* thresholds;        // numIndx values
    int hostWord1;
    int hostWord2;
    int numResInstances;
    resPair* resInstances;    // resource name and value
    sdokNameLink* sharedResNames;
    int EDOKrestarts;         // from version 14; -1 from older peers
    int EDOKdebug;            // from version 14; 0 from older peers
    int EDOKblocktime;        // from version 14; -1 from older peers
};

// A host's static information.
struct statInfo {
    short hostNo;
    int maxCpus;
    int maxMem;
    int maxSwap;
    int maxTmp;
    int nDisks;
    uint16_t portno;          // network order
    float factor;
    char hostType[KX_NAMELEN + 1];
    char hostArch[KX_ARCHLEN + 1];
    int pct0, pct1, pct2, pct3;   // processor, core and thread counts
};

// Registration between the masters of clusters.
struct clusterReg {
    char clusterName[KX_NAMELEN + 1];
    char masterName[KX_HOSTNAMELEN + 1];
    struct in_addr addr;      // the master's IPv4 address, network order
    uint16_t port;            // the master's port, network order
};

// The announcement body. Decoding allocates maskWords; the free direction
// releases it.
bool_t xdr_masterReg(XDR* xdrs, masterReg* reg, NUVHeader* hdr);
// The tail: lastConfUpdate, only between peers of version 17 or later (in
// either direction). Decoding an older message gives an empty stamp. The free
// direction releases the stamp.
bool_t xdr_masterRegExt(XDR* xdrs, masterReg* reg, NUVHeader* hdr);
// Only between peers of version 8 or later (in either direction); decoding an
// older message stores flags 0 and hostIndex -1.
bool_t xdr_masterAnnSDOKConf(XDR* xdrs, masterAnnSDOKConf* conf, NUVHeader* hdr);
// Decoding starts from a reset record and leaves what it allocated there even
// when it fails; the free direction releases all of it.
bool_t xdr_minSDokConfData(XDR* xdrs, minSDokConfData* conf, NUVHeader* hdr);
bool_t xdr_statInfo(XDR* xdrs, statInfo* info, NUVHeader* hdr);
bool_t xdr_clusterReg(XDR* xdrs, clusterReg* reg, NUVHeader* hdr);
