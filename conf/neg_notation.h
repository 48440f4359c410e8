// The "all" notation of resource-map locations with excluded hosts: "[all
// ~hostB]" rewritten into the explicit list of the hosts it leaves, for the
// library's and the daemon's resource-map readers alike.
#pragma once

// Rewrites the first group of *location (a heap text, replaced by a new one)
// that names all hosts: the text between the "[" before the first "all " and
// the next "]" must start with the word "all"; every later word beginning
// with "~" names a host to exclude (its next character a letter or digit);
// other words are ignored. The group becomes the names of hosts (numHosts of
// them) that equal (equalHost_) no excluded name, joined by single blanks;
// what stands before the "[" and from the "]" on is kept. The excluded names
// are handed back as a heap array of heap texts in *excluded (when it is not
// null; null when there are none) with their count. The number of hosts left,
// 0 when none is left, -1 on a syntax error or a lack of memory (logged),
// *location then unchanged.
int convertNegNotation_(char** location, char** hosts, int numHosts, char*** excluded, int* numExcluded);
