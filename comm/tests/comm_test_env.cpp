// Every test of the communication library runs with the library's hooks
// installed, as a program that calls it does.
#include <gtest/gtest.h>

#include "comm/client/comm_init.h"

namespace {

class CommHooks : public testing::Environment {
public:
    void SetUp() override { dok::commInit_(); }
};

testing::Environment* const commHooks = testing::AddGlobalTestEnvironment(new CommHooks);

}  // namespace
