/* Preloaded by the benchmark: the sync calls return at once, so that a run shows what the
   update costs without waiting for the disk. */
#include <unistd.h>

int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
int syncfs(int fd) { (void)fd; return 0; }
void sync(void) {}
