/* SPDX-License-Identifier: Apache-2.0 */
/* Why a page-aligned I/O buffer matters: copies the image into a file through
   a 1 MiB buffer that starts OFFSET bytes past a page boundary, and prints
   the system time of the reads and of the writes separately.
   Usage: buffer_alignment IMAGE OUTPUT OFFSET... */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const size_t size = 1 << 20;
  unsigned char* pages =
      mmap(NULL, size + 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return 1;
  for (int a = 3; a < argc; ++a) {
    long offset = atol(argv[a]);
    unsigned char* buffer = pages + offset;
    for (int round = 0; round < 3; ++round) {
      int in = open(argv[1], O_RDONLY);
      int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0) return 1;
      double readTime = 0, writeTime = 0;
      for (;;) {
        double t0 = seconds();
        ssize_t n = read(in, buffer, size);
        double t1 = seconds();
        if (n <= 0) break;
        if (write(out, buffer, (size_t)n) != n) return 1;
        writeTime += seconds() - t1;
        readTime += t1 - t0;
      }
      close(in);
      close(out);
      unlink(argv[2]);
      printf("offset %5ld: reads %.3f s, writes %.3f s\n", offset, readTime, writeTime);
    }
  }
  return 0;
}
