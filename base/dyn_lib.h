// Loading of dynamic libraries by handle number. This system loads no library
// through these calls (the identity layer runs on its built-in defaults), so
// they answer nothing.
#pragma once

// Always null, with errno ENOTSUP.
void* soOpen_(const char* path);
// Always null.
void* soSym_(int handle, const char* symbol);
// Does nothing.
void soClose_(int handle);
