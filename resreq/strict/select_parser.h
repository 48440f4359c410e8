// The recursive-descent parser of strict select texts: it builds the typed
// expression graph as it reads, so types are checked in the same pass.
#pragma once

#include "resreq/strict/compiler.h"

// Parses the select of the parser's lexer, whose first token the caller has
// scanned into p->token. The root node (boolean, folded from level 1), or
// null with the parser's error set. Nodes built before a failure stay in the
// graph until a compaction.
parserNode* parseSelect(parser* p);
