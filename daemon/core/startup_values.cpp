// The process-wide start-up values with the defaults they have before start-up
// sets them.
#include "daemon/core/startup_values.h"

int dok_debug = 0;
int dok_CheckMode = 0;
int dok_CheckError = 0;
int disableNotDNSHost = 0;
int isMasterCandidate = 0;
int numMasterCandidates = -1;
const char* capitalPrefix = "NUV";
const char* prefix = "nuv";
int masterMe = 0;
int perflogInterval = 0;
int maxBufferSize = 8192;
int useUdpThread = 0;
int dokConfReady = 0;
