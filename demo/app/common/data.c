/*
 * Finds a data file relative to the running executable, not the working directory, by cutting the
 * last two components off its path.
 */
#include "data.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

int read_data_file(const char* name, char* buf, size_t size) {
  char exe[1024];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return -1;
  exe[n] = '\0';
  /* .../bin/sample -> .../share/NAME */
  char* slash = strrchr(exe, '/');
  if (!slash) return -1;
  *slash = '\0';
  slash = strrchr(exe, '/');
  if (!slash) return -1;
  *slash = '\0';
  char path[1024];
  int len = snprintf(path, sizeof(path), "%s/share/%s", exe, name);
  if (len < 0 || (size_t)len >= sizeof(path)) return -1;
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t got = fread(buf, 1, size - 1, f);
  /* A file of exactly size - 1 bytes may not have set end-of-file yet; one more read tells it from
     a longer one. */
  int full = !feof(f) && fgetc(f) != EOF;
  fclose(f);
  if (full) return -1;
  buf[got] = '\0';
  return 0;
}
