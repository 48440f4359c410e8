// qal_Vector: a growable array of fixed-size elements stored by value, whose
// handle points straight at the elements (a header sits just before them).
#pragma once

// The header in front of the elements; the element storage that follows it is
// aligned for any object.
struct alignas(16) qalVectorHeader {
    int capacity;     // elements the block holds; 10 at creation, doubling
    int count;        // elements in use
    int elementSize;  // bytes per element
};

// Handle of a new vector (capacity 10, count 0) for elements of elementSize
// bytes; null for a size below 1 or on exhausted memory. The handle is the
// address of element 0; free it with qal_Vector_free. The vector never owns
// what its elements point to.
void* qal_Vector(int elementSize);

// The count.
int qal_Vector_size(const void* handle);

// Inserting may move the block: these take the address of the caller's
// handle and store the new handle there; other copies of the old handle are
// then stale.

// Grows the vector when full (doubling), then copies elementSize bytes from
// src into position index, later elements moving up by one. The new count, or
// -1 when index is below 0 or above the count or the growth failed (the vector
// and handle stay as they were; a bad index may still have grown it).
int qal_Vector_insert(void** handle, const void* src, int index);
// qal_Vector_insert with the pointer value itself as the element.
int qal_Vector_insert_p(void** handle, const void* value, int index);
// qal_Vector_insert at index count.
int qal_Vector_pushback(void** handle, const void* src);
// qal_Vector_insert_p at index count.
int qal_Vector_pushback_p(void** handle, const void* value);

// Removes the element at index, later elements moving down by one. The new
// count, or -1 when index is below 0 or not below the count. Never shrinks.
int qal_Vector_delete(void* handle, int index);

// Frees the block (not what the elements point to); null is accepted. 0.
int qal_Vector_free(void* handle);
