// The shared file's Resource section: one resource per line, with its type,
// update interval, direction, release and consumable settings and description.
#pragma once

#include <cstdio>

// Reads one Resource section from the line after its Begin up to its End,
// adding a row to the resource table for every good line (a dynamic numeric
// one also becomes a user load index). Bad lines are logged and dropped
// (dok_CheckError -2). 1 when the section reached its End; 0 for a broken
// title line, a premature end of the file or exhausted memory.
int doresources(FILE* fp, int* lineNum, const char* fileName, int inIncludedFile);
