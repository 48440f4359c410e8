// Date texts in the library's seven fixed forms (every log line uses form 2)
// and a formatted-text buffer. The layer keeps no message catalogue.
#pragma once

#include <ctime>

// Set to 1 by _i18n_init.
extern int I18nInitFlag;
// The layout each form of i18n_ctime follows, indexed by form number 0 to 6.
extern const char* const i18n_ct_format[7];
// Copy of i18n_ct_format made by _i18n_ctime_init.
extern const char* i18nCTFormatStr[7];

// Records that the layer was started; always 0.
int _i18n_init(void);
// Does nothing; the catalogue number is ignored. Always 0.
int _i18n_end(int catalogue);
// Copies the seven format pointers into i18nCTFormatStr.
void _i18n_ctime_init(void);

// The local time *t as a date text of one form (the catalogue is ignored):
//   1 "Wed Jun 30 21:49:08 1993"      2 "Jun 30 21:49:08 1993"
//   3 "Wed Jun 30 21:49:08"           4 "Jun 30 21:49"
//   5 "06/30/1993"                    6 "21:49:08"
//   0 and any other: "Wed Jun 30 21:49:08 1993\n"
// The text lives in a process-wide 96-byte buffer that the next call replaces;
// it is empty for a null time or one the system cannot convert.
char* i18n_ctime(int catalogue, int form, const time_t* t);

// Formats into a process-wide 1024-byte buffer (longer texts are cut) that the
// next call replaces, and returns it.
char* _i18n_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
