// Reading the shared file: locating it, its checksum, its sections and
// "#include" files, and the check that every required section is there.
#pragma once

// Checksum of the shared file, taken before its sections are read.
extern unsigned short qalSharedCkSum;

// Builds the resource table afresh and reads "nuv.shared" from NUV_CONFDIR,
// else "qal.shared" from QAL_CONFDIR, into the cluster list, the type and
// model tables and the resource table. 0 when every required section was
// found valid; -1 otherwise, after every missing one has been logged.
int readShared(void);

namespace dok {
// Forgets the shared file's check sum, as in a new process.
void resetSharedFileCheckSum(void);
}  // namespace dok
