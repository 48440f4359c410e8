// The shared file's newindex, Cluster, HostType and HostModel sections: each
// reader starts at the line after its Begin and stops after its End.
#pragma once

#include <cstdio>

// 1 once any Cluster section has a SERVERS column.
extern int jxServersSet;
// 1 once a newindex section defined or redefined an index: every server host
// then runs its external load program (dok::setDefaultRunEdok).
extern int defaultRunEdok;

// Each returns 1 (success) or 0 (failure); bad lines are logged and dropped.
int doindex(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile);
int doclist(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile);
int dotypelist(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile);
int dohostmodel(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile);

namespace dok {
// Every server host runs its external load program (true), or only those the
// configuration names (false): defaultRunEdok.
void setDefaultRunEdok(bool run);
// Clears the two flags, as in a new process. For tests.
void resetSharedSectionFlags(void);
}  // namespace dok
