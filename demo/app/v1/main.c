/* Sample application, version 1: greets and shows the message of the day. */
#include <stdio.h>

#include "data.h"

int main(void) {
  char motd[512];
  printf("Sample 1.0\n");
  if (read_data_file("motd.txt", motd, sizeof(motd)) != 0) {
    printf("(no message of the day)\n");
    return 1;
  }
  printf("Message of the day: %s", motd);
  return 0;
}
