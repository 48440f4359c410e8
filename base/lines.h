// Logical lines of configuration files: comments, double quotes, backslash
// continuation, line counting, a buffered read handle with a byte limit, and
// the checks of "#include" lines.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/stat.h>

// Next logical line of the file holding a non-blank character; with a non-zero
// flag "#" outside double quotes starts a comment and a backslash joins lines.
// Null at the end. The line lives until the next call.
char* getNextLine_(FILE* fp, int flag);

// A logical line joins physical lines, loses its comment, has every white space
// character turned into a blank and no trailing blanks (a line of blanks keeps
// one). With a non-zero comment flag, "#" outside double quotes starts a comment
// to the end of the physical line, and a backslash takes the next character: a
// newline is joined as one blank, other white space is kept as a blank without
// the backslash, anything else is kept together with the backslash. The line
// counter (the caller's) grows by one for every newline consumed.
//
// Each reader returns its line in a buffer of its own, valid until its next
// call. Not thread-safe.

// Next logical line, or null at the end of the file (also with kxerrno 23 when
// no buffer could be had). A last line without a newline is returned when it
// holds a non-blank character and is counted as a line. With wantRaw, *rawLine
// receives the same line as read: comment and joining backslashes removed,
// joined newlines kept, white space untouched.
char* getNextLineD2_(FILE* fp, int* lineNum, int flag, char** rawLine, int wantRaw);
char* getNextLineD_(FILE* fp, int* lineNum, int flag);
// Next logical line holding a non-blank character; null at the end.
char* getNextLineC_(FILE* fp, int* lineNum, int flag);

namespace dok {
// Like getNextLineC_, keeping at most cap (0: any number of) characters of a
// logical line: a longer line comes back as its first cap characters, neither
// trimmed nor skipped as blank, and the rest of it is read and dropped, so the
// next line starts where it should. A file's bytes cannot grow the line
// without bound.
char* getNextLineCapped(FILE* fp, int* lineNum, int flag, size_t cap);
}  // namespace dok

// The same rules over a text in memory; the cursor advances past the line.
char* getBufNextLineD_(char** cursor, int* lineNum, int flag);
char* getBufNextLineC_(char** cursor, int* lineNum, int flag);
// Next byte of the text (0 to 255), advancing the cursor; -1 at its end.
int getbufc(char** cursor);

// Like getBufNextLineD_, reading the file's descriptor through a private
// buffer. Bytes read ahead are given back to a seekable file after each line,
// so the descriptor's offset always follows the lines returned.
char* _getNextLine_(FILE* fp, int* lineNum, int flag);

// A buffered read handle that may start at an offset and deliver at most a
// number of bytes.
struct lineFile {
    char* path;         // copy of the file's path
    FILE* file;         // the open file; read through its descriptor
    int bufSize;        // size of buf
    char* buf;          // read buffer
    int pos;            // next byte to deliver in buf
    int len;            // bytes in buf
    long startOffset;   // offset at which reading started
    long byteLimit;     // bytes that may be delivered in all (0 or less: no limit)
    long bytesRead;     // bytes delivered so far
    char* lineBuf;      // line buffer, owned by the handle
    int lineBufSize;
};

// Opens a handle (bufSize 0 means 32768). Null for a null path or mode, a
// negative size, no memory, or a file that cannot be opened or positioned.
lineFile* _openfile_(const char* path, const char* mode, int bufSize, long startOffset,
                     long byteLimit);
// Next logical line of the handle (it lives until the next call or
// _closefile_). When nothing is left: null, and *eof (when given) becomes 1 at
// the true end of the file, not at the byte limit.
char* _getNextLine3_(lineFile* lf, int* lineNum, int flag, int* eof);
// Closes the file and frees the handle.
void _closefile_(lineFile* lf);

// Removes every newline character from the text, in place.
void subNewLine_(char* text);

// Joins the section line's continuations: where a backslash ends the line (or
// stands before a carriage return) it and the rest are dropped, a blank is
// written and the next non-blank line of the file follows. The result lives in
// a process-wide buffer until the next call.
char* spliceLine(char* line, FILE* fp, int* lineNum);

// Next section line, comments and "#" lines removed and cut at its first "#".
// An "#include" line met here is not allowed: it is logged (with the file name
// and the line number), skipped, and sets *badInclude to 1. Null at the end.
char* getNextLineFilterInclude(FILE* fp, int* lineNum, int unused, const char* fileName,
                               int inIncludedFile, int* badInclude);

// Takes the double-quoted path that follows "#include" into path (4096 bytes).
// 1, or 0 after logging why the line is ignored.
int getIncludeFileName(char* cursor, char* path, const char* fileName, int lineNum);

// 0 when the path names a regular file (links followed) of mode 644 that may be
// included, else -1 after logging why. The check runs on an opened descriptor;
// a reader that goes on to read the file uses openCheckedIncludeFile_, so the
// file it reads is the file that was checked.
int checkFilePathAndPermission(const char* fileName, const char* path, int lineNum);
namespace dok {
// Opens the include file and applies the checks above to the open descriptor;
// the open file for reading, or null after logging why.
FILE* openCheckedIncludeFile_(const char* fileName, const char* path, int lineNum);

// Opens a file for reading as a regular file (links followed): the opening
// does not wait (O_NONBLOCK), so a FIFO cannot hold the reader, and the open
// descriptor's fstat must show a regular file, so no FIFO or device is read.
// The descriptor (close-on-exec, back in blocking mode) with *st filled, or
// -1: *notRegular tells a file that opened but is no regular file (errno
// EISDIR or EINVAL) from one that could not be opened (errno of the system).
int openRegularFile(const char* path, struct stat* st, bool* notRegular);
}  // namespace dok

// 1 when the text holds a backslash that ends it or stands before a carriage
// return.
int checkLineFeed(const char* text);
// 1 when the path does not start with "/".
int isRelativePath(const char* path);

namespace dok {
// Frees the process-wide buffers of the line readers (free4words calls it).
void freeLineReaderBuffers(void);
}  // namespace dok
