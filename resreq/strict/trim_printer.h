// The trim printer: prints a compiled strict select back as select text,
// keeping only the terms that concern the trim criteria (resreq/trim.h) and
// turning tests of other resources into tests that the host has them.
#pragma once

#include <cstddef>
#include <string>

#include "resreq/strict/compiler.h"

// Prints the tree under root at *position, an area of size bytes, and moves
// *position past the text (the area stays terminated). 0; -1 for no root, no
// position or no room, and -1 when the text would not fit: the area is then
// left empty and nothing is written past it.
int pTree(parserNode* root, char** position, size_t size);
// pTree of the program's root; -1 when either argument is missing.
int printTree(selectProg* prog, char** position, size_t size);

namespace dok {

// What a printed term is.
enum {
    TRIM_KEPT = 1,         // its text stands
    TRIM_DROPPED = 2,      // says nothing about the criteria; no text
    TRIM_UNPRINTABLE = 4,  // no text
    TRIM_MEMORY = 9,       // kept, and reads mem, swp or swap
    TRIM_REPLACED = 16,    // rewritten as "defined2(name)" of a non-criterion resource
};

// Appends the text of the term under node to out and returns what the term
// is; a dropped or unprintable term appends nothing.
int printTrimTerm(const parserNode* node, std::string& out);

}  // namespace dok
