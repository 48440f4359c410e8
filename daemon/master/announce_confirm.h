// Confirming the announcements a datagram only claims. The source address
// of a datagram is no proof of its sender: root on any host of the network
// forges it. An announcement that would change anything on this host (a
// sender that is not the known master, another TCP port, lock, mask,
// configuration stamp or slave block) is held as a hint: its sender, as the
// host table knows it, is asked over a connection (off the main loop, from a
// privileged port, at the daemons' TCP port and the address the table
// holds) what it announces to this host, and that answer, which a blind
// forger cannot give, is taken as an announcement (election.h).
//
// Bounds: one question in flight per sender, kMaxConfirmationsInFlight in
// all, and a sender asked again only kConfirmIntervalSecs after it was last
// asked (a hint meanwhile waits for that time); kMaxConfirmSenders senders
// kept at once. The question connects within the connect time-out and is
// answered within the reply time-out of conn_notices.h; a failure is logged
// through the refusal limiter.
//
// Main thread only.
#pragma once

struct hostNode;

namespace dok {

constexpr int kMaxConfirmationsInFlight = 4;
constexpr int kConfirmIntervalSecs = 5;
constexpr int kMaxConfirmSenders = 1024;

// Holds a hint that the sender announced something new: it is asked now,
// or once its interval and waitMs have passed and a question's place is
// free. The first hint with a wait fixes the sender's turn until it is
// asked: a later hint neither shortens nor lengthens it.
void holdAnnouncement(const hostNode* sender, int waitMs = 0);

// Takes the answers that came back (each handed to
// takeConfirmedAnnouncement) and asks the senders whose hints wait and whose
// time has come. Run by every turn of the main loop.
void serveAnnouncementConfirmations(void);

// The senders with a question in flight or a hint waiting. For tests.
int announcementConfirmationsPending(void);

// Forgets every hint and question, as in a new process (a question still in
// flight finishes unheard).
void resetAnnouncementConfirmations(void);

}  // namespace dok
