// Compound ("n*{...} + ...") and alternative ("{...}@delay || ...") terms:
// the scanners that cut one term off such a text, the requirement container
// kxResVal and its tree of rtreeNode.
//
// Ownership: a container owns its resVal or its tree; every resource-term node
// owns its resVal. A scanner's term stays valid until its next call (or
// freeResTermBuffers).
#pragma once

#include "base/containers/tree.h"
#include "comm/wire/query_msg.h"
#include "resreq/res_val.h"

// Node kinds.
enum { RTREE_ALTERNATIVE = 0, RTREE_COMPOUND = 1, RTREE_RSRC = 2, RTREE_SIMPLE = 3 };

// A plain requirement (flag 0x1, content a resVal) or a tree (content its
// root rtreeNode).
struct kxResVal {
    int flags;
    void* content;
};

struct rtreeNode {
    treeNode_t node;
    int type;
    resVal* content;  // resource terms only
};

// 0: slots (-1 without a count), the term text and the rest behind the "}";
// -1 with a message, -5 when memory runs out.
int getNextResTerm(char* text, int* slots, char** term, char** rest);
// 0: slots of a single-part compound term (else -1), delay (else -1), the
// term and the rest; -1 with a message (one case without), -5 when memory
// runs out or the delay number is missing.
int getNextAlternativeResTerm(char* text, int* slots, int* delay, char** term, char** rest);

kxResVal* newKxResVal(void);
// Frees the container and what it holds; *container becomes null.
void freeNewResReq(kxResVal** container);
// A zeroed node of a kind (0 to 3); null for another kind or no memory.
rtreeNode* rtree_newnode(int type, resVal* content);
// Frees the node's resVal and the node; null is ignored.
void rtree_freenode_resval(rtreeNode* node);
// "||", "+", "rsrc", "simple", or "unknown".
const char* rtree_type2str(int type);
// Logs one node at LOG_DEBUG.
void rtree_printnode(const rtreeNode* node, const char* label);
// Logs a container; printRTreeNode_resval is its tree-walk function.
void printNewResVal(int level, kxResVal* container, const kxInfo* info, int what);
void printRTreeNode_resval(treeNode_t* node, void* context);

namespace dok {
// Frees the scanners' term buffers.
void freeResTermBuffers();
}  // namespace dok
