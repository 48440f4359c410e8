// The engine's internals of every floor in one include, for the engine's own
// tests and tools: the state and services (state/state.h), the file model
// (model/model.h), the actions (actions/actions.h) and the request frame
// (frame/frame.h). The engine's own files include their floor's header.
#pragma once

#include "liveconf/frame/frame.h"
