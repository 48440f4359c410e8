// Names of senders the daemon does not know. Anybody can send from an
// address nobody knows, as often as they like, and a name server may take
// seconds to answer for it or never answer: the main loop judges a sender by
// what it knows already (its tables, the name service's caches and the hosts
// file it read) and asks the name servers about the rest in the background,
// a few look-ups at a time, each within a deadline. A datagram of a sender
// being looked up waits beside the main loop and is served once the answer
// has come or the deadline has passed; meanwhile everybody else is served.
//
// The same goes for a name that a request gives (a joining host's, an
// administrator's new host, a remote cluster's master): nameAddresses looks
// it up in the background, and the request is refused meanwhile with
// DOKE_NAME_PENDING, which its sender takes as "ask again shortly"; the
// answer is kept, and the name service answers the name from then on.
//
// A question about a sender that another daemon answers (the master's verdict
// on a sender a host that is not the master does not know) goes the same
// way: asked over a connection in the background, on threads of its own,
// one at a time per sender address, a bounded number started a second (a
// question beyond them waits for a later second, the senders asked about
// least recently first), each within a deadline that the connection keeps
// to; the sender's datagram waits beside the main loop meanwhile, its change
// on its connection, and the answer is kept a few seconds (a no briefer
// still), and no longer than until this host sees the cluster's membership
// or master change.
//
// Whatever the kind, a free thread takes the look-up of the asker whose last
// one started longest ago (a question about a connection's sender, then a
// sender of the floating-client range before anybody), and the main loop's
// wait ends as soon as one ends (senderAnswersFd).
#pragma once

#include <functional>
#include <string>
#include <sys/socket.h>

#include "comm/names/name_service.h"

namespace dok {

enum class SenderName {
    Named,    // the sender's name is known: its address list was returned
    Unnamed,  // it has none (the answer said so, or the deadline passed while the request waited)
    Pending,  // it is being looked up, or no room was left to ask: ask again (a datagram is held only in
              // the first case, see holdSenderDatagram)
};

// Look-ups in progress at once (of senders' addresses; of names requests
// give); answers kept (named or not, of both kinds), for kSenderAnswerLife
// seconds each. A look-up that ran out of time is no answer to keep: it
// answers Unnamed for kLateAnswerLife seconds (to the requests that waited
// for it, which come again within a second), then is asked anew.
constexpr int kSenderLookupsPending = 256;
constexpr int kNameLookupsPending = 64;
// Senders of the configured floating-client range (dokModelHooks) have this
// much room beyond kSenderLookupsPending, and a thread beyond
// kLookupThreads, so that a flood of senders from elsewhere, each address
// new, never keeps a floating client waiting for a place.
constexpr int kRangeLookupsPending = 64;
// One asker (the address a request came from) has at most this part of
// each kind's look-ups in progress, and of the threads that ask.
constexpr int kLookupShare = 4;
// Threads that ask, of each kind (addresses, names, questions about
// senders): kLookupThreads at work at once. Each resolver call is given the
// time left until its look-up's deadline, and a question's connection keeps
// to its own; a thread that outlives its deadline all the same (a name
// service that is not DNS, more name servers than that time allows) gives
// its place to a new thread, up to kLookupThreadsAlive threads of the kind.
// A thread with nothing to ask waits half a minute for the next look-up
// before it ends, so that a stream of new senders is asked by the same few
// threads, none started per sender.
constexpr int kLookupThreads = 4;
constexpr int kLookupThreadsAlive = 16;
// Seconds a look-up's answer serves a request that asks for a fresh one.
constexpr int kFreshNameLife = 5;
constexpr int kSenderAnswersKept = 4096;
constexpr int kSenderAnswerLife = 60;
constexpr int kLateAnswerLife = 2;
// Seconds another daemon's yes on a sender is kept (askAboutSender): only
// the master and its candidates hear of a host's removal, so the others ask
// again this often, and a host removed at the master is refused everywhere
// within that many seconds.
constexpr int kSenderYesLife = 5;
// Milliseconds a name look-up may take unless QAL_MASTER_NSLOOKUP_TIMEOUT
// sets another deadline.
constexpr int kSenderLookupDeadlineMs = 5000;
// Questions about senders in progress at once (queued or on a thread), and
// started in one second, over all senders, for datagrams' senders and as
// many again for connections' senders; milliseconds a question may take from
// its asking (the wait for its turn and for a thread, the connection and the
// answer together); the kinds of question (tags) kept apart.
constexpr int kSenderQuestionsPending = 64;
constexpr int kSenderQuestionsPerSecond = 20;
constexpr int kSenderQuestionDeadlineMs = 5000;
constexpr int kSenderQuestionTags = 2;

// The deadline of every name look-up the daemon makes, in milliseconds:
// QAL_MASTER_NSLOOKUP_TIMEOUT when set, else kSenderLookupDeadlineMs. The
// background look-ups keep it, and the name service gets it for the
// look-ups made on the main loop.
int nameLookupDeadlineMs(void);

// The sender's name: Named with its addresses under its official name in
// *list (as the name service gives them; a name whose addresses do not hold
// the sender's names nobody), Unnamed, or Pending: a look-up has
// been started, or is under way, off the main loop. The look-ups of
// senders of the floating-client range go first. The official name is the
// canonical name of the answer for the sender's reverse name only when it
// is that name (in the caches' spelling: the configured suffix cut) or
// when it, as this process resolves it itself (nameLists), lists the
// sender's address, Pending until that is known; otherwise the reverse name
// itself: the zone that answers may be the sender's, and may call its name
// an alias of a host of the cluster.
SenderName nameSender(const struct sockaddr_storage* from, UniqueAddrinfo* list);
// Whether the name, as this process resolves it itself, lists the address:
// what the process knows of it (the hosts file, the name service's caches),
// else the name servers' answer, asked off the caller's thread
// (nameAddresses, within asker's share). Named when it does; Unnamed when it
// does not or the name has no addresses; Pending while that look-up is under
// way (or no room was left to start it): ask again.
SenderName nameLists(const char* name, const struct sockaddr_storage* address,
                     const struct sockaddr_storage* asker);
// The sender's official name as nameSender has it, into buf (at most size
// - 1 characters): false while it has none, a look-up having been started
// or still running meanwhile. For requests that judge their sender by
// name: a name server is never asked on the caller's thread.
bool senderOfficialName(const struct sockaddr_storage* from, char* buf, int size);
// The addresses of a name that a request gives: Named with them in *list
// (under the official name, as the name service gives them) when the
// process knows the name already or a look-up answered within
// kSenderAnswerLife seconds; Unnamed when that look-up found nothing, or
// passed its deadline kLateAnswerLife seconds ago or less; otherwise Pending: a look-up has been started off the main loop (or no
// room was left to start one), and the request is to come again. fresh: an
// answer of the name service's caches does not count, only the hosts file's
// and a look-up's of the last kFreshNameLife seconds (in place of a
// refreshed look-up). asker: the request's sender, whose look-ups take at
// most their share (kLookupShare); null for the daemon's own. A name found
// is entered in the name service's cache.
SenderName nameAddresses(const char* name, UniqueAddrinfo* list, bool fresh = false,
                         const struct sockaddr_storage* asker = nullptr);
// A question about a sender: the request's bytes (header first) for the
// daemon at the address to (its TCP port included).
struct SenderQuestion {
    struct sockaddr_storage to = {};
    std::string request;
};
// The answer of a daemon to a question about the sender (tag 0 to
// kSenderQuestionTags - 1, each kept apart), asked over a connection off the
// caller's thread: Named with the answer's reply code in *code while an
// answer is kept; Unnamed (code 0) when the question had no answer (no
// connection, or none within kSenderQuestionDeadlineMs: logged once a minute
// per daemon asked, and kept kLateAnswerLife seconds), or make could not
// make one; Pending while it is under way (queued, or on a thread), or when
// none could be asked: kSenderQuestionsPending in progress and none of them
// giving way, or one about the same address under way (whatever its tag). A
// question asked when kSenderQuestionsPerSecond have started this second
// waits for a later second, Pending and its request waiting with it: the
// threads take the questions of each second about senders the master
// vouched for before (dok::knownSender) first, then about the addresses
// asked about least recently (never, or not within the last few hundred
// questions, before any), so that a cluster host whose yes ran out, and an
// address asked about once in a while, are not kept out by addresses asked
// about all the time. At kSenderQuestionsPending, the queued question the
// threads would take last gives way (taken back unasked; its requests,
// served anew, are told to try again) to one they would take before it. make
// fills the question in when one is to be asked. connection: the question is
// about a connection's sender (a change waits on it), whose handshake proved
// its address; such questions have room of their own beside the datagrams'
// senders' (kSenderQuestionsPending and kSenderQuestionsPerSecond each),
// which anybody can send from made-up addresses, and go to a thread first,
// with a thread of their own beyond kLookupThreads. A yes (DOKE_OK) is kept
// kSenderYesLife seconds, so that a host removed meanwhile is refused within
// seconds; a no, and any other answer, kLateAnswerLife seconds: a host that
// joins after its address was refused is asked about again within seconds.
// Whatever is kept is forgotten at the next forgetSenderVerdicts.
SenderName askAboutSender(const struct sockaddr_storage* from, int tag, int* code,
                          const std::function<bool(SenderQuestion*)>& make, bool connection = false);
// The cluster's membership or its master changed: the answers askAboutSender
// keeps judged the cluster as it was, and are forgotten; a question under way
// keeps its place (one per sender), and its answer judges nothing: the
// requests that waited for it ask anew. Any thread.
void forgetSenderVerdicts(void);
// Whether a look-up of the sender's name or a question about it is under
// way: a request of the sender may wait for it (a datagram is held, see
// holdSenderDatagram), whereas a Pending answer without one is "try again".
bool senderAwaited(const struct sockaddr_storage* from);
// Keeps a copy of a Pending sender's datagram (the latest one per sender)
// until its look-up, or the question about it, has ended; the one it
// replaces is counted as not served. False when none of them is under way
// (none could be started): nothing is kept, and the sender is to send again.
bool holdSenderDatagram(const struct sockaddr_storage* from, const char* buf, int len);
// A descriptor that is readable once a look-up or a question has ended: the
// main loop's wait watches it, so that what waited for the answer is served
// at once (serveNamedSenders empties it). Made at the first call, and kept
// for the life of the process.
int senderAnswersFd(void);
// Takes the answers of the look-ups and questions that ended and the ones
// past their deadline, and hands each held datagram of their senders to
// serve. Run by every turn of the main loop: it looks only at the look-ups
// that ended or are due, never at every sender it knows.
void serveNamedSenders(void (*serve)(char* buf, int len, struct sockaddr_storage* from));
// A number that changes whenever serveNamedSenders has taken an answer, or
// a look-up has passed its deadline: whoever waits for a name's answer
// looks again only then.
unsigned senderAnswersSettled(void);
// True while a question is queued that its lane's questions of this second
// hold back: the main loop's wait ends by the next second, which lets it
// start (serveNamedSenders).
bool senderQuestionsWaitForNextSecond(void);
// True while a look-up or a question has not come back from the background,
// but for a question that its lane's questions of this second hold back: only
// the main loop's next second (serveNamedSenders) starts that one.
bool senderLookupsBusy(void);
// True while a look-up or a question is queued or on a thread, whatever
// reset came since (the threads of a pool dropped end what they are at):
// until it is false a look-up thread may still call the resolver. A
// question that its lane's questions of this second hold back does not
// count: only the main loop's next second lets a thread take it, and a
// reset drops it.
bool senderLookupsInProgress(void);
void resetSenderNames(void);

}  // namespace dok
