// The client side of the stored passwords: fetching, checking, storing and
// removing a user's enciphered password through the daemons of the master
// candidates (or, for a check, of the Windows hosts), with their retry rules.
//
// Passwords travel only as the enciphered texts of the password cipher, in
// 64-byte fields; nothing here deciphers them, and no password text ever
// reaches a log line. The user name is cut to 63 characters. A process whose
// effective uid is root fetches, stores and removes from a privileged source
// port whatever the port policy: the daemons serve a fetch or a store only
// from such a port (or another daemon's).
#pragma once

// The user's stored password field from a master candidate, asked from the
// last candidate to the first, as a new zeroed 65-byte text the caller frees.
// Rounds in which every candidate timed out are repeated after 500 ms, up to
// QAL_GETPASSWD_RETRY_COUNT more times (5 when unset or not a non-negative
// integer). Null when no master list is configured, when the user has no
// stored password (kxerrno KXE_USER_NOT_IN_PASSWD, asked no further), or when
// no candidate answered (kxerrno of the last call).
char* getPassword(const char* user);

// Asks the server hosts of the Windows host types (QAL_WINDOWS_HOST_TYPES, by
// default NTX86, NTX64 and NTIA64; only hostType when it is given and not
// empty) to check the enciphered password, from the last host to the first,
// repeating rounds that ended in a time-out up to 6 more times. 0 when a host
// accepted it, and also at once when no master list is configured (there is
// no password service to ask); otherwise the error number, which kxerrno
// holds too: KXE_BAD_PASSWORD or KXE_USER_NOT_IN_PASSWD as a host answered,
// KXE_TOO_FEW_HOSTS when no host qualified, KXE_UNKNOWN_HOST_TYPE for a host
// type the cluster does not know, or the last failure.
int checkPassword(const char* user, const char* passwd, const char* hostType);

// Stores a password on the first master candidate that accepts it, from the
// last to the first, skipping candidates known as server hosts without memory
// (not running); each request carries an authentication block made for its
// host, and a candidate for which none can be made is not asked (the daemon
// checks that the sender owns the password). passwd1 and passwd2 are the two enciphered texts the daemon
// expects (it stores the second). 0; -1 with kxerrno when no master list is
// configured (KXE_BAD_ENVIRONMENT) or no candidate accepted it; the error
// number when the server hosts cannot be listed.
int updatePassword(const char* user, const char* passwd1, const char* passwd2);

// Removes a user's stored password on the first master candidate that does
// it, as updatePassword chooses and asks them. Stops at a candidate that does
// not know the user.
// 0, or -1 with kxerrno.
int removePassword(const char* user);
