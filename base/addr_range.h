// Address-range lists: whether an IPv4 or IPv6 address lies in a configured
// list of ranges, and the syntax check of such a list.
//
// A list is a text of blank-separated ranges (the first 2047 characters are
// used). A range is an IPv4 pattern (fields separated by "."), an IPv6 pattern
// (fields separated by ":", no "."), an IPv4-mapped pattern ("::ffff:" and an
// IPv4 pattern, any case) or a single field. A field is a number (decimal
// 0-255 for IPv4, hexadecimal 0-ffff for IPv6), "*", or "low-high" where
// either end may be "*" or empty. A range with fewer fields than an address
// matches on a prefix: "10.*" admits every address whose first field is 10.
#pragma once

// 1 when every range of the list is well formed (a null list is), else 0.
// The first bad range is logged at LOG_ERR.
int validateAddrRange(const char* list);

// 1 when the address (IPv4, IPv6 or IPv4-mapped text) lies in some range of
// the list; a null list admits every address; an empty list, or a null or
// empty address, none. Ranges of the other family are skipped.
int withinAddrRange(const char* list, const char* address);

// 1 when the list holds a range usable for the family (2 IPv4, 10 IPv6): for
// IPv4 any range that is not IPv6, for IPv6 any range that is neither IPv4
// nor IPv4-mapped. 0 for a null or empty list or another family.
int isAddressRangeAvaileble4Family(const char* list, int family);

// 1 when the address field lies within the range field ("n", "*", "low-high"),
// read in base 10 (kind 1) or 16 (kind 2); 0 otherwise and for any other kind.
int compareAddrValues(const char* rangeField, const char* addrField, int kind);
