// Flat programs: a compiled strict select turned into a short run of typed
// instructions (a load index compared with a constant in one, a text
// comparison with its sides resolved, "&&" and "||" as jumps), with constant
// parts folded and every name's value read through the code fixed when it
// was compiled. A host is judged without the interpreter's register files;
// selects whose parts only the interpreter evaluates get no flat form.
#pragma once

#include "resreq/strict/symbols.h"

namespace dok {

// The flat form of a program's root, or null when the select needs the
// interpreter (or memory is short). It reads the symbols as they are now.
flatProg* makeFlatProg(const parserNode* root);
void freeFlatProg(flatProg* flat);

// The verdict for the context's host: 0 or 1 with the context's flags set as
// the interpreter sets them, or -1 when the evaluation fails; the
// interpreter, run again, then fails the same way and says why.
int runFlatProg(const flatProg* flat, interpContext* ctx);

}  // namespace dok
