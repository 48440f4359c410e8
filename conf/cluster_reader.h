// The configuration library's reader of a cluster file, for programs that do
// not run the daemon: the administrators, the hosts and the shared resources,
// in records of the library's own.
#pragma once

#include "conf/records.h"
#include "conf/section.h"

// The records of the cluster file are those of the client library.
using hostDesc = hostInfo;
using clusterDesc = clusterInfo;
using sharedResDesc = resInfoEntry;
using resInstanceDesc = resInstanceEntry;

// What the last kx_readcluster_ex read. The library owns the record and
// everything it points to; the next call frees and refills it.
struct clusterConf {
    clusterDesc* clinfo;        // the administrators (nAdmins, adminIds, admins)
    int numHosts;
    hostDesc* hosts;            // numHosts records
    int numShareRes;
    sharedResDesc* shareRes;    // numShareRes records, one per map that named a resource
};

// The record, made by the first kx_readcluster_ex; null before.
extern clusterConf* cConf;

// Reads the cluster file at path with the resource information info (what
// kx_readshared filled): its ClusterManager and ClusterAdmins, Parameters,
// Host and ResourceMap sections. With checkAdmins set an administrator
// section is required and administrator names are looked up as users and
// groups. Sets kxerrno to 0 first. The record; also when no host was read
// ("No hosts configured.", whatever else failed); null when a section failed,
// when the required administrators are missing, for a null argument or a
// file that cannot be opened (KXE_FILE_OPEN), or when memory ran out
// (KXE_NO_MEMORY). Host names are taken to their official names through
// kxOfficialHostNameHook, a name that does not resolve refused; without the
// hook every name stands for itself. The client library's kx_readcluster_ex
// and kx_readcluster (comm/client/lib_readers.h) install the hook first.
namespace dok::lib {
clusterConf* readClusterFile(const char* path, kxInfo* info, int checkAdmins = 1);
}

// Prepares the key table of a Host section: the first numIndex rows get the
// load-index names (the resources of info with RSRC_DYNAMIC and value type
// Numeric, or with a null info the built-in dynamic ones, in table order; a
// row left over keeps an empty key), and the first numClear rows lose their
// value and position (nothing is freed). The later keys are the caller's.
void initkeylist(keyList* keys, int numIndex, int numClear, kxInfo* info);
// Frees and clears the value of every row up to the null key.
void freekeyval(keyList* keys);
// The valid time-window words of text joined by single blanks, a heap text;
// null for a null text, when memory runs out, or when no word is valid. Each
// refused word is logged (naming path, section and line) and sets kxerrno to
// KXE_QAL_CONF_SYNTAX.
char* parsewindow(const char* text, const char* path, int* lineNum, const char* section);
