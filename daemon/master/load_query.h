// The load query's answer: the candidates a load query collected, hosts in a
// bad state dropped or kept by the options, ordered unless told not to, and
// reported with their status words, busy bits and the requested load values.
#pragma once

#include <vector>

#include "comm/wire/header.h"

namespace dok {

class DecisionQuery;

// Finishes a load query whose front (DecisionQuery::collect) collected count
// candidates: the refusals DOKE_NOT_ENOUGH_HOSTS and DOKE_NO_MEM as a header
// alone, else DOKE_OK with the load reply, by datagram or on the query's
// channel. An answer too long for a datagram is not sent by datagram: the
// requester is told to ask again over TCP (dok::sendReply).
void answerLoadQuery(DecisionQuery& query, int count);

// The encoded answer of a load query: the reply code and, with DOKE_OK, the
// header and load reply in len bytes of buf (sized from the reply's content).
struct LoadAnswer {
    int code = DOKE_OK;
    std::vector<char> buf;
    int len = 0;
};

// Everything of answerLoadQuery but the sending: the candidates narrowed and
// ordered, the reply encoded into answer (whose buffer is reused when it is
// large enough). False when the query is to be refused with answer.code.
bool buildLoadAnswer(DecisionQuery& query, int count, LoadAnswer& answer);

}  // namespace dok
