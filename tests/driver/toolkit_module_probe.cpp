// Stands for a toolkit module that someone names on the updater's command line: loading it
// into a process creates the file named by the environment variable PROBE_MODULE_MARK.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

__attribute__((constructor)) static void MarkLoaded() {
  const char* mark = getenv("PROBE_MODULE_MARK");
  if (!mark) return;
  int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
