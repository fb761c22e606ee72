/* Sample application, version 2: greets, shows the message of the day with its word count,
   and a tip. */
#include <ctype.h>
#include <stdio.h>

#include "data.h"

static int count_words(const char* text) {
  int words = 0, inWord = 0;
  for (; *text; ++text) {
    if (isspace((unsigned char)*text)) {
      inWord = 0;
    } else if (!inWord) {
      inWord = 1;
      ++words;
    }
  }
  return words;
}

int main(void) {
  char motd[512], tip[512];
  printf("Sample 2.0\n");
  if (read_data_file("motd.txt", motd, sizeof(motd)) != 0) {
    printf("(no message of the day)\n");
    return 1;
  }
  printf("Message of the day (%d words): %s", count_words(motd), motd);
  if (read_data_file("tips/first.txt", tip, sizeof(tip)) == 0) printf("Tip: %s", tip);
  return 0;
}
