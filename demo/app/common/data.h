/* Data files live in share/ next to the program's bin/ directory. */
#ifndef SAMPLE_DATA_H
#define SAMPLE_DATA_H

#include <stddef.h>

/* Reads share/NAME into buf (NUL-terminated). Returns 0, or -1 when the file is missing,
   unreadable or does not fit. */
int read_data_file(const char* name, char* buf, size_t size);

#endif
