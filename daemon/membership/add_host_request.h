// The master's side of a host's request to join (DOK_ADD_HOST): the request
// is checked, the host admitted into the model as a dynamic server (or, when
// the cluster has it, its address and resources brought up to date), its
// record written to the host cache or, when the cluster file follows
// membership, to the cluster file; the header-only reply goes back and the
// master announces itself to the host so that it fetches its configuration.
// The handler itself, addHostReq, is declared with the other request
// handlers (daemon/runtime/request_handlers.h). Main thread only.
#pragma once

namespace dok {

// Whether a pair value of an add-host request can stand in the host's
// records as one value: no control character, "#" or backslash, balanced
// parentheses without nesting, and blanks only inside them.
bool addHostValueOk(const char* value);

}  // namespace dok
