// The request frame's result plumbing, shared by the inline path and the
// update thread. Built on the actions (liveconf/actions/actions.h).
#pragma once

#include "liveconf/actions/actions.h"

namespace dok::lic {

// Frees the results list.
void freeResults();
// The result entry a request adds its rows to: the first one, or for the
// update thread the oldest one no request has closed yet.
LiC_resultEntry* currentResult(bool threadCursor);
void closeResult(LiC_resultEntry* entry, int stage);
int flushHistoryInline(LiC_resultEntry* entry);
int flushHistoryThread();

// The update thread (update_thread.cpp): started by the engine's
// initialisation; requests are queued to it in the caller's thread (0, or -1
// when the request cannot be copied); the stop waits until what was queued
// before it is applied and written.
bool updateThreadAlive();
int startUpdateThread();
int queueRequest(keyList* keys, int count, liveConfReq* request, char actionArg, int stage);
int stopUpdateThread();
// Frees the requests still queued and the queue itself (the thread stopped).
void dropQueuedRequests();

}  // namespace dok::lic
