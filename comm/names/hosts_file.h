// The cluster's own hosts file ("hosts" in the name service's hosts-file
// directory): searched by name and by address, and loaded once into the name
// cache, where its entries never expire. Only read, never written.
//
// Format: an address (IPv4, or IPv6 while IPv6 support is on) then names;
// the first name is the line's official name, the others aliases. A name may
// be a range such as node[1-16,20]. '#' starts a comment.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include "comm/names/name_service.h"

// Records (address, canonical name: the line's first name) of every line that
// lists the name, in file order, except that the first whose canonical name
// equals the name comes first; null when none. Free with ns_freeaddrinfo.
struct addrinfo* getAiFromQALHostFileByName(const char* name);
// 0 with the official name of the first line holding the address (an IPv4
// address and its IPv4-mapped form are one), or -1. Answered from an index of
// the file's addresses, read again whenever the file changed since (its
// inode, size, or modification or change time), and at the next question
// too when the file was modified or changed within two seconds of the reading.
int getNiFromQALHostFileBySockaddr(const struct sockaddr_storage* addr, char* buf, int size);
// Forgets the address index (with the caches, at a reset).
void dropHostsFileAddressIndex(void);
// Loads the whole file into the name cache, once per process.
void makeNameCacheFromQALHostFile(void);
// Appends the record to the entry's addresses; the first record gets the
// unified official name as its canonical name.
void insertCacheEntry(nsNameEntry* entry, struct addrinfo* record, const char* officialName);
// Appends text to buf (size bytes), always terminated: 0, or -1 when it had
// to cut or text is null.
int nsStrcat(char* buf, int size, const char* text);
