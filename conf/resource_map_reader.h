// The configuration library's resource maps: the built-in external resources
// as the library adds them, and the test that protects the predefined ones
// from redefinition. The ResourceMap section and its row handler, which fill
// the shared resources of the cluster-file record, are the library's own
// (conf/lib_reader.h).
#pragma once

// 1 when the name is exactly the name of an enabled built-in external
// resource that a map may not give values (not RSRC_MAPPABLE). The first call
// of the process reads NUV_PREDEFINED_RESOURCES of genParams_ (at most 4095
// characters and 256 words).
int isPredefinedResourceName(const char* name);

// Adds the enabled built-in external resources that the library's table does
// not hold yet, with RSRC_GLOBAL only (and RSRC_DYNAMIC plus one more load
// index for a dynamic numeric one); a site row of the same name is kept, with
// a warning. 1.
int kx_addBuiltInExtRes(void);

// Gives every enabled built-in external resource that has a default location
// its map in the cluster-file record; the row then becomes RSRC_SHARED
// instead of RSRC_GLOBAL. A failed map stops the walk (warned).
void kx_addBuiltInExtResourceMap(void);

namespace dok {
// Forgets that NUV_PREDEFINED_RESOURCES was read. For tests.
void resetPredefinedRead(void);
}  // namespace dok
