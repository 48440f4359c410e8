// Reads the password cipher's settings from the environment file and applies
// them to the ciphers of the base library.
#include "conf/passwd_conf.h"

#include <cstdlib>
#include <strings.h>

#include "base/crypto/passwd_cipher.h"
#include "base/params.h"
#include "base/toolkit.h"
#include "conf/env_file.h"

// Collects four settings in a local table, loads the key file if one is named, then turns AES on
// if the chosen cipher setting is "aes128" in any case.
int readAesConf(const char* envDir) {
    confParam table[] = {
        {"QAL_ENABLE_NUV", nullptr},
        {"QAL_EXEC_PASSWORD_CIPHER", nullptr},
        {"NUV_EXEC_PASSWORD_CIPHER", nullptr},
        {"QAL_PASSWORD_KEY_FILE", nullptr},
        {nullptr, nullptr},
    };
    dok::OnScopeExit release([&] { dok::clearParamValues(table); });

    if (initenv_(table, envDir) < 0)
        return -1;
    // The indexes follow the row order of table, so a row added or moved there must be matched
    // here.
    const char* keyFile = table[3].value;
    if (keyFile != nullptr && *keyFile != '\0' && dok::loadPasswdKeyFile(keyFile) < 0)
        return -1;
    const char* enableNuv = table[0].value;
    const char* cipher = (enableNuv != nullptr && strcasecmp(enableNuv, "y") == 0)
                             ? table[2].value
                             : table[1].value;
    // Any other value, or none, leaves the cipher as it was.
    if (cipher != nullptr && strcasecmp(cipher, "aes128") == 0)
        dok::enableAesPasswords();
    return 0;
}
