// The per-host connection table and the descriptor-to-host list.
#include "comm/channel/conn_table.h"

#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/log.h"
#include "comm/wire/codec.h"
#include "comm/names/name_service.h"

// The table and the list are linked by pointer: each list node that connected_ pushes borrows the
// key string of a table entry. A node must therefore leave the list before its entry is deleted,
// or gethostbysock_ would read a freed name.
hTab conn_table = {nullptr, 0, 0};
HostSock* hostSockList = nullptr;

namespace {

// Records here borrow the table's keys as well, so their names hold only until the host is
// removed.
hostConnection connSnapshot[CONN_TABLE_MAX];
// Three more than the table can hold, and the terminating null.
char* nameSnapshot[CONN_TABLE_MAX + 4];

// The entry of a host by any of its names: the table is keyed by official names.
hEnt* entryOf(const char* hostName) {
    if (hostName == nullptr)
        return nullptr;
    char official[KX_HOSTNAMELEN + 1];
    if (ns_getHostNameByName_(hostName, official, sizeof official) == nullptr)
        return nullptr;
    return h_getEnt_(&conn_table, official);
}

}  // namespace

int initconntbl_(void) {
    h_initTab_(&conn_table, 0);
    return 0;
}

void inithostsock_(void) {
    hostSockList = nullptr;
}

int connected_(const char* hostName, int sock, int auxSock, int seqNo) {
    // gethostbysock_ copies names into buffers of a host name's room.
    if (hostName == nullptr || strlen(hostName) > KX_HOSTNAMELEN) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    // The name is looked up as given, while the readers below go through entryOf. An alias stored
    // here would make an entry that they miss.
    hEnt* ent = h_getEnt_(&conn_table, hostName);
    if (ent == nullptr) {
        // The limit concerns new hosts only; with 256 hosts held, a known one can still be
        // updated.
        if (conn_table.numEnts >= CONN_TABLE_MAX) {
            kx_syslog(LOG_ERR, "%s: no room for host <%s>: the table holds %d hosts", "connected_", hostName,
                      CONN_TABLE_MAX);
            kxerrno = KXE_BAD_ARGUMENTS;
            return -1;
        }
        // The data is allocated before the entry is added, so no failure leaves an entry with null
        // data, which _findmyconnections_ would dereference.
        auto* c = static_cast<connEntry*>(malloc(sizeof(connEntry)));
        if (c == nullptr) {
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
        // Negative arguments leave a field alone, so a new entry needs its -1s first. Passing (5,
        // -1, -1) and then (-1, 7, 3) ends as sock 5, auxSock 7, curSeqNo 3.
        c->sock = c->auxSock = c->curSeqNo = -1;
        ent = h_addEnt_(&conn_table, hostName, nullptr);
        if (ent == nullptr) {
            free(c);
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
        ent->hData = c;
    }
    auto* c = static_cast<connEntry*>(ent->hData);
    if (sock >= 0) {
        c->sock = sock;
        // The node gets the table's own key, not the caller's string, which may not live as long
        // and would not match the pointer test in getConnectionNum_.
        hostIndex_(ent->keyname, sock);
    }
    if (auxSock >= 0)
        c->auxSock = auxSock;
    if (seqNo >= 0)
        c->curSeqNo = seqNo;
    return 0;
}

void hostIndex_(const char* hostName, int sock) {
    auto* node = static_cast<HostSock*>(malloc(sizeof(HostSock)));
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "hostIndex_ : malloc HostSock failed");
        exit(-1);
    }
    node->sock = sock;
    node->hostName = hostName;
    // Pushing at the head lets a reused descriptor number resolve to its latest host.
    node->next = hostSockList;
    hostSockList = node;
}

int delhostbysock_(int sock) {
    // link addresses the pointer that leads to the node, so the head needs no special case.
    for (HostSock** link = &hostSockList; *link != nullptr; link = &(*link)->next) {
        if ((*link)->sock == sock) {
            HostSock* node = *link;
            *link = node->next;
            free(node);
            return 0;
        }
    }
    return -1;
}

int gethostbysock_(int sock, char* buf) {
    if (buf == nullptr)
        return -1;
    for (HostSock* n = hostSockList; n != nullptr; n = n->next) {
        if (n->sock == sock && n->hostName != nullptr) {
            strcpy(buf, n->hostName);
            return 0;
        }
    }
    strcpy(buf, "QAL_HOST_NULL");
    return -1;
}

connEntry* _gethostdata_(const char* hostName) {
    hEnt* ent = entryOf(hostName);
    return ent != nullptr ? static_cast<connEntry*>(ent->hData) : nullptr;
}

int _isconnected_(const char* hostName, int* socks) {
    connEntry* c = _gethostdata_(hostName);
    if (c == nullptr)
        return 0;
    if (socks != nullptr) {
        socks[0] = c->sock;
        socks[1] = c->auxSock;
    }
    return 1;
}

int _getcurseqno_(const char* hostName) {
    connEntry* c = _gethostdata_(hostName);
    // -1 also comes back for an entry whose number was never set.
    return c != nullptr ? c->curSeqNo : -1;
}

int _setcurseqno_(const char* hostName, int seqNo) {
    connEntry* c = _gethostdata_(hostName);
    // The 0 for an unknown host looks the same as storing 0; unlike connected_, this stores
    // negative numbers too.
    if (c == nullptr)
        return 0;
    c->curSeqNo = seqNo;
    return seqNo;
}

int kx_isconnected(const char* hostName) {
    return _gethostdata_(hostName) != nullptr ? 1 : 0;
}

int getConnectionNum_(const char* hostName) {
    hEnt* ent = entryOf(hostName);
    if (ent == nullptr || ent->hData == nullptr)
        return -1;
    // Read now, because the entry is gone after h_delEnt_.
    int sock = static_cast<connEntry*>(ent->hData)->sock;
    // Every node of the host points at the entry's key, which goes with it.
    for (HostSock** link = &hostSockList; *link != nullptr;) {
        // Comparing pointers is enough, since connected_ pushes this very key. After a removal
        // link stays put, as it already leads to the next node.
        if ((*link)->hostName == ent->keyname) {
            HostSock* node = *link;
            *link = node->next;
            free(node);
        } else {
            link = &(*link)->next;
        }
    }
    h_delEnt_(&conn_table, ent);
    return sock;
}

int _findmyconnections_(hostConnection** list) {
    int n = 0;
    hTabIter iter;
    for (hEnt* e = h_firstEnt_(&conn_table, &iter); e != nullptr && n < CONN_TABLE_MAX; e = h_nextEnt_(&iter)) {
        const auto* c = static_cast<const connEntry*>(e->hData);
        connSnapshot[n].hostName = e->keyname;
        connSnapshot[n].sock = c->sock;
        connSnapshot[n].auxSock = c->auxSock;
        n++;
    }
    if (n > 0 && list != nullptr)
        *list = connSnapshot;
    return n;
}

char** kx_findmyconnections(void) {
    int n = 0;
    hTabIter iter;
    for (hEnt* e = h_firstEnt_(&conn_table, &iter); e != nullptr && n < CONN_TABLE_MAX; e = h_nextEnt_(&iter))
        nameSnapshot[n++] = e->keyname;
    // n is at most 256 here, so the null always has a slot.
    nameSnapshot[n] = nullptr;
    return nameSnapshot;
}

void dok::connTableResetState(void) {
    while (hostSockList != nullptr) {
        HostSock* next = hostSockList->next;
        free(hostSockList);
        hostSockList = next;
    }
    h_delTab_(&conn_table);
    // These are the values the globals start the process with.
    conn_table = {nullptr, 0, 0};
}
