// The message log of a live-configuration request: what the daemon tells the
// requester, gathered into the request's reply text.
//
// Stand-in until the live-configuration engine comes: it already formats,
// logs and appends as the engine will, so that the daemon's live-mode callers
// (addHost) can be written and tested against it.
#pragma once

// Capacity of a requester's message buffer, in bytes.
#define LIC_MSGBUF_SIZE 8192

// Formats one message, logs "<fname>: <message>" (at the level, when it is
// LOG_INFO or more severe, or while the live-configuration debug class is
// on) and appends it to msgBuf: an empty buffer takes the message (at most
// 4095 characters), a buffer shorter than 4095 characters gets "; " and at most
// 4094 characters more, a fuller one stays as it is. A null msgBuf does
// nothing. msgBuf holds LIC_MSGBUF_SIZE bytes.
void LiC_msglog(int level, const char* fname, char* msgBuf, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
