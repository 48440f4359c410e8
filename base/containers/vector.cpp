// qal_Vector: header-prefixed growable array.
#include "base/containers/vector.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Stores a vector as one heap block, header first, and hands out the address just past the header.
// Each function steps back from the handle to reach the capacity, count and element size.
// Insertion is the only path that grows the block, through makeRoom, which may move it and then
// rewrites the caller's handle; the pushback functions and the pointer variants all end in
// qal_Vector_insert.
qalVectorHeader* header(void* handle) {
    return static_cast<qalVectorHeader*>(handle) - 1;
}

const qalVectorHeader* header(const void* handle) {
    return static_cast<const qalVectorHeader*>(handle) - 1;
}

char* elements(qalVectorHeader* h) {
    return reinterpret_cast<char*>(h + 1);
}

// Doubles the block when full; false when that cannot be done.
bool makeRoom(void** handle) {
    qalVectorHeader* h = header(*handle);
    if (h->count < h->capacity)
        return true;
    // Keeps the doubled capacity within int: 1073741823 still doubles to 2147483646.
    if (h->capacity > INT_MAX / 2)
        return false;
    size_t newCap = static_cast<size_t>(h->capacity) * 2;
    size_t esz = static_cast<size_t>(h->elementSize);
    // Dividing instead of multiplying keeps the size check itself from overflowing.
    if (newCap > (SIZE_MAX - sizeof(qalVectorHeader)) / esz)
        return false;
    auto* grown = static_cast<qalVectorHeader*>(realloc(h, sizeof(qalVectorHeader) + newCap * esz));
    // A failed realloc leaves the old block intact, so the handle stays valid.
    if (grown == nullptr)
        return false;
    grown->capacity = static_cast<int>(newCap);
    *handle = elements(grown);
    return true;
}

}  // namespace

void* qal_Vector(int elementSize) {
    if (elementSize < 1)
        return nullptr;
    const int capacity = 10;
    auto* h = static_cast<qalVectorHeader*>(
        malloc(sizeof(qalVectorHeader) + static_cast<size_t>(capacity) * static_cast<size_t>(elementSize)));
    if (h == nullptr)
        return nullptr;
    h->capacity = capacity;
    h->count = 0;
    h->elementSize = elementSize;
    return elements(h);
}

int qal_Vector_size(const void* handle) {
    return handle != nullptr ? header(handle)->count : 0;
}

int qal_Vector_insert(void** handle, const void* src, int index) {
    if (handle == nullptr || *handle == nullptr || src == nullptr)
        return -1;
    // Growth may release the old block, so src must not point into this vector, and the header is
    // fetched only afterwards.
    if (!makeRoom(handle))
        return -1;
    qalVectorHeader* h = header(*handle);
    if (index < 0 || index > h->count)
        return -1;
    size_t esz = static_cast<size_t>(h->elementSize);
    char* base = elements(h);
    // The ranges overlap, hence memmove. With 5 elements of 4 bytes and index 2, 12 bytes move
    // from offset 8 to 12; at index count nothing moves.
    memmove(base + (static_cast<size_t>(index) + 1) * esz, base + static_cast<size_t>(index) * esz,
            static_cast<size_t>(h->count - index) * esz);
    memcpy(base + static_cast<size_t>(index) * esz, src, esz);
    return ++h->count;
}

int qal_Vector_insert_p(void** handle, const void* value, int index) {
    // Exactly one pointer is copied, so the element size must match it. Null handles pass on to
    // qal_Vector_insert, which refuses them.
    if (handle != nullptr && *handle != nullptr && header(*handle)->elementSize != sizeof(void*))
        return -1;
    return qal_Vector_insert(handle, &value, index);
}

int qal_Vector_pushback(void** handle, const void* src) {
    // Checked here because the count is read before qal_Vector_insert can check.
    if (handle == nullptr || *handle == nullptr)
        return -1;
    return qal_Vector_insert(handle, src, header(*handle)->count);
}

int qal_Vector_pushback_p(void** handle, const void* value) {
    if (handle == nullptr || *handle == nullptr)
        return -1;
    return qal_Vector_insert_p(handle, value, header(*handle)->count);
}

int qal_Vector_delete(void* handle, int index) {
    if (handle == nullptr)
        return -1;
    qalVectorHeader* h = header(handle);
    if (index < 0 || index >= h->count)
        return -1;
    size_t esz = static_cast<size_t>(h->elementSize);
    char* base = elements(h);
    // Deleting the last element moves zero bytes.
    memmove(base + static_cast<size_t>(index) * esz, base + (static_cast<size_t>(index) + 1) * esz,
            static_cast<size_t>(h->count - index - 1) * esz);
    return --h->count;
}

int qal_Vector_free(void* handle) {
    // The allocation starts at the header, not at the handle.
    if (handle != nullptr)
        free(header(handle));
    return 0;
}
