// Which cipher the password texts use and which keys, as the environment file
// says.
#pragma once

// Reads the cipher choice (QAL_EXEC_PASSWORD_CIPHER, or NUV_EXEC_PASSWORD_CIPHER
// when QAL_ENABLE_NUV is "y"; "aes128" turns AES on) and the optional key file
// named by QAL_PASSWORD_KEY_FILE from the environment file of envDir (null: the
// default directory) and the process environment. 0, or -1 when the
// configuration or the key file cannot be read; every program that exchanges
// password texts must call it before the first one.
int readAesConf(const char* envDir);
