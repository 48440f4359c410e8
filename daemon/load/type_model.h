// This host's own type and model at the end of the configuration step: a
// type or model the Host section left to detection ("!") is settled from the
// platform the daemon runs on and the processor's architecture string.
#pragma once

struct hostNode;

// The host-type name of the platform the daemon runs on: "X86_64".
char* getHostType(void);

// Settles the host's type and model: a type of slot 0 becomes getHostType()'s
// slot (DEFAULT, slot 1, with an error line when the shared file has no such
// type), a model of slot 0 the slot doarchNameToNo gives getHostModel(); on a
// master candidate the new slots' bits join the local cluster's type and
// model masks and bit arrays. The names go into the host's statInfo and the
// model's host count rises by one. 0; -1 when the architecture string gives
// no slot (then the model and everything after it are left as they were) or
// for a null host.
int initTypeModel(hostNode* host);
