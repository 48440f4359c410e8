// Stand-ins for what the decision queries call of parts not built yet (see
// decision_stand_ins.h): each records its call and does the least.
#include "daemon/master/decision_stand_ins.h"

#include <cstdlib>

#include "base/log.h"
#include "daemon/core/debug_log.h"
#include "daemon/core/reply.h"
#include "daemon/master/candidates.h"
#include "daemon/master/decision.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_instance.h"

namespace {

std::vector<dok::DecisionStandInCall>& calls() {
    static std::vector<dok::DecisionStandInCall> kept;
    return kept;
}

void record(const char* name, std::vector<std::string> hosts = {}) {
    calls().push_back({name, std::move(hosts)});
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", name);
}

// The names of the first count candidates.
std::vector<std::string> candidateNames(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; i++)
        names.emplace_back(candidates[i] != nullptr && candidates[i]->name != nullptr ? candidates[i]->name : "");
    return names;
}

void answerNotServed(const char* name, dok::DecisionQuery& query, int count) {
    record(name, candidateNames(count));
    query.refuse(DOKE_BAD_REQCODE);
}

}  // namespace

const std::vector<dok::DecisionStandInCall>& dok::decisionStandInCalls(void) {
    return calls();
}

void dok::clearDecisionStandInCalls(void) {
    calls().clear();
}

void dok::answerPlacement(DecisionQuery& query, int count) {
    answerNotServed("answerPlacement", query, count);
}

void dok::answerHostInfo(DecisionQuery& query, int count) {
    answerNotServed("answerHostInfo", query, count);
}
