// The strict compiler's record and its programs: creation and release, the
// error record, compiled programs, and the compaction that frees the nodes no
// live program reaches and renumbers the registers of the rest.
#include <cstdlib>

#include "resreq/strict/compiler.h"
#include "resreq/strict/flat_program.h"
#include "resreq/strict/select_lexer.h"

namespace {

using namespace dok;

// Every chain is walked, whatever the level: nodes built at a higher level
// stay reachable after the level is lowered, and are freed like the others.
template <typename Fn>
void forEachNode(parser* p, Fn fn) {
    for (parserNode* head : p->chains) {
        for (parserNode* n = head; n != nullptr; n = n->next)
            fn(n);
    }
}

void markFrom(parserNode* n) {
    // Heights are bounded when nodes are built, so the recursion is too.
    if (n == nullptr || (n->flags & NODE_MARK))
        return;
    n->flags |= NODE_MARK;
    markFrom(n->left);
    markFrom(n->right);
}

// Frees the nodes of every chain that keep() refuses.
template <typename Keep>
void sweep(parser* p, Keep keep) {
    for (parserNode*& head : p->chains) {
        parserNode** link = &head;
        while (*link != nullptr) {
            parserNode* n = *link;
            if (keep(n)) {
                link = &n->next;
            } else {
                *link = n->next;
                freeNode(n);
            }
        }
    }
}

void renumber(parser* p) {
    int num = 0, boolean = 0, str = 0;
    forEachNode(p, [&](parserNode* n) {
        if (n->op == OP_CONST || n->op == OP_ARGS)
            return;
        switch (n->type) {
        case TP_NUMERIC: n->value.ival = ++num; break;
        case TP_BOOLEAN: n->value.ival = ++boolean; break;
        case TP_STRING: n->value.ival = ++str; break;
        default: n->value.ival = 0; break;
        }
    });
    p->nextNumReg = num + 1;
    p->nextBoolReg = boolean + 1;
    p->nextStrReg = str + 1;
}

}  // namespace

parser* makeParser(void) {
    auto* p = static_cast<parser*>(calloc(1, sizeof(parser)));
    if (p == nullptr)
        return nullptr;
    p->nextBoolReg = 1;
    p->nextNumReg = 1;
    p->nextStrReg = 1;
    p->nextId = 1;
    return p;
}

void killParser(parser* p) {
    if (p == nullptr)
        return;
    clearError(&p->err);
    while (p->programs != nullptr) {
        selectProg* next = p->programs->next;
        freeFlatProg(p->programs->flat);
        free(p->programs);
        p->programs = next;
    }
    sweep(p, [](parserNode*) { return false; });
    killLexer(p->lexer);
    free(p);
}

int setOptLevel(parser* p, int level) {
    if (p == nullptr)
        return -1;
    int previous = p->optLevel;
    p->optLevel = level;
    return previous;
}

errInfo* getErrInfo(parser* p) {
    return p != nullptr ? &p->err : nullptr;
}

void clearError(errInfo* err) {
    if (err == nullptr)
        return;
    free(err->text);
    err->text = nullptr;
    err->kind = EK_NONE;
    err->code = 0;
}

selectProg* saveTree(parser* p, parserNode* root) {
    if (p == nullptr || root == nullptr)
        return nullptr;
    auto* prog = static_cast<selectProg*>(calloc(1, sizeof(selectProg)));
    if (prog == nullptr) {
        setSystemError(&p->err);
        return nullptr;
    }
    prog->root = root;
    prog->parser = p;
    prog->next = p->programs;
    p->programs = prog;
    p->liveProgs++;
    return prog;
}

int killProg(parser* p, selectProg* prog) {
    if (p == nullptr || prog == nullptr)
        return -1;
    // Found by address first, so a program killed already is never read.
    for (selectProg** link = &p->programs; *link != nullptr; link = &(*link)->next) {
        if (*link == prog) {
            *link = prog->next;
            freeFlatProg(prog->flat);
            free(prog);
            p->killedProgs++;
            p->liveProgs--;
            return 0;
        }
    }
    return -1;
}

int compressParserRegs(parser* p) {
    if (p == nullptr)
        return 0;
    bool live = p->liveProgs > 0;
    if (live) {
        forEachNode(p, [](parserNode* n) { n->flags &= (unsigned char)~NODE_MARK; });
        for (selectProg* prog = p->programs; prog != nullptr; prog = prog->next)
            markFrom(prog->root);
    }
    sweep(p, [live](parserNode* n) { return live && (n->flags & NODE_MARK); });
    p->killedProgs = 0;
    if (live) {
        renumber(p);
    } else {
        p->nextNumReg = 1;
        p->nextBoolReg = 1;
        p->nextStrReg = 1;
    }
    return 0;
}
