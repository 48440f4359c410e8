// Installs the communication library's hooks into the layers below it.
#include "comm/client/comm_init.h"

#include "base/seams.h"
#include "comm/channel/channel.h"
#include "comm/client/call_dok.h"
#include "comm/client/conf_from_master.h"
#include "comm/names/ns_setup.h"
#include "conf/env_file.h"

void dok::commInit_(void) {
    dok::nsSetUp_();
    if (kxChanInitHook == chanInit_)
        return;
    kxChanInitHook = chanInit_;
    kxChanResetHook = resetDokChans_;
    kxConfFromMasterHook = takeConfFromMaster_;
    // initenv_ ran osInit_ before the table had its constructor.
    if (confInitDone)
        chanInit_();
}
