// What the decision queries call of parts of the daemon that are not built
// yet: the rest of the placement and host-information answers after their
// candidates are collected. Each has its final signature, records its call
// and does the least; each is replaced in place by the part that builds it.
#pragma once

#include <string>
#include <sys/socket.h>
#include <vector>

#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"

struct hostNode;

namespace dok {

class DecisionQuery;

// ---- The answers after the collection ---------------------------------------------
// Each finishes its query over the first count entries of candidates: here it
// records its call with the candidates' names and answers DOKE_BAD_REQCODE,
// the answer of a request this daemon does not serve yet.
void answerPlacement(DecisionQuery& query, int count);
void answerHostInfo(DecisionQuery& query, int count);

// One recorded call: the stand-in's name and, for the answers, the names of
// the candidates they were given.
struct DecisionStandInCall {
    std::string name;
    std::vector<std::string> hosts;
    bool operator==(const DecisionStandInCall&) const = default;
};
// The calls so far, in order, and forgetting them. For tests, until the parts
// are built.
const std::vector<DecisionStandInCall>& decisionStandInCalls(void);
void clearDecisionStandInCalls(void);

}  // namespace dok
