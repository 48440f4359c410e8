// Notices one daemon sends another's daemon over a connection, off the main
// loop: a request whose receiver changes its state on it (a host's removal,
// a re-read of the password file) must prove its sender, which only a
// connection's handshake does; and the main loop never waits for a peer that
// may be down. A worker thread connects from a privileged port within the
// connect deadline, writes the request, waits for the reply's header within
// the reply deadline and closes; a failure is logged with what the notice
// was. At most kMaxQueuedNotices wait; a notice beyond them is dropped and
// logged.
//
// A question goes the same way, on workers of its own (at most
// kQuestionWorkers at once): its whole answer (header and body, at most
// kMaxAnswerBytes), or what failed, is kept for the main thread, which takes
// it with takeConnAnswers; nothing is logged by the worker.
//
// A question may also be asked on a thread of the caller's own
// (askForReplyCode), which waits for the answer's code within a deadline.
//
// Main thread only (the worker has its own), but for askForReplyCode and
// encodeRequest.
#pragma once

#include <chrono>
#include <rpc/xdr.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace dok {

constexpr int kMaxQueuedNotices = 256;
constexpr int kQuestionWorkers = 4;
constexpr int kMaxAnswerBytes = 1 << 20;

// A question's outcome: the key it was asked under, where it went, the
// answer's bytes (the reply's header first) or, when it failed, why.
struct ConnAnswer {
    std::string key;
    struct sockaddr_storage to;
    std::string bytes;
    std::string failure;
};

// Encodes the request (code, body through codec, or none) and queues it for
// the daemon at the address to (its port included). what names the notice in
// the log lines. False when it could not be encoded or the queue is full
// (both logged).
bool sendNoticeOverConnection(const struct sockaddr_storage& to, int code, void* body, xdrproc_t codec,
                              const char* what);

// Queues the question (code, body through codec) for the daemon at the
// address to; its outcome comes back under key through takeConnAnswers.
// False when it could not be encoded or the queue is full (both logged).
bool askOverConnection(const struct sockaddr_storage& to, int code, void* body, xdrproc_t codec, const char* what,
                       const std::string& key);

// The request (code, body through codec, or none; a fresh reference
// number) into *bytes, header first. False when it could not be encoded.
bool encodeRequest(int code, void* body, xdrproc_t codec, std::string* bytes);

// Asks the daemon at the address to (its port included) the request, from
// an ordinary port, and waits on the caller's thread for the reply's header,
// connecting, writing and reading all by the deadline: the reply's code, or
// -1 with what failed in *why (when not null). For a thread that may wait.
int askForReplyCode(const struct sockaddr_storage& to, const std::string& bytes,
                    std::chrono::steady_clock::time_point by, std::string* why);

// The outcomes of the questions that ended since the last call.
std::vector<ConnAnswer> takeConnAnswers(void);

// The daemon's TCP address of the host of the name (its first address from
// the name service, at the daemons' configured TCP port) into *to. False when
// the name has no address or no port is configured.
bool daemonAddressOf(const char* host, struct sockaddr_storage* to);

// Waits until every queued notice has been sent or has failed, at most ms
// milliseconds. True when none is left. For tests.
bool noticesDrained(int ms);

// Forgets the queue: a worker still running finishes with the old one.
void resetConnNotices(void);

}  // namespace dok
