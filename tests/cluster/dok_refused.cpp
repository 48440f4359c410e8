// dok_refused: the dok executable whose requests to join the cluster the
// master refuses outright, for the cluster tests of the automatic shutdown of
// a host outside the master list; everything else is the daemon as it runs.
#include "daemon/core/startup.h"
#include "daemon/membership/stand_ins.h"

int main(int argc, char** argv) {
    dok::setAddDynamicHostAnswer(dok::JoinAnswer::Refused);
    dok::dokMain(argc, argv);
}
