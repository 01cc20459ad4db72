/* The I/O floor: what any tool that makes the upgrade file must at least do.
   Reads the image twice and writes one copy through a page-aligned 1 MiB
   buffer, into a file that it creates, then renames the copy. No checksum.
   Usage: io_floor IMAGE OUTPUT FINAL */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

enum { kBufferSize = 1 << 20 };

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  char* buffer =
      mmap(NULL, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) return 1;
  /* Created, never truncated: the output is new in every run. */
  int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0644);
  for (int pass = 0; pass < 2; ++pass) {
    int in = open(argv[1], O_RDONLY);
    if (in < 0 || out < 0) return 1;
    ssize_t n;
    while ((n = read(in, buffer, kBufferSize)) > 0) {
      if (pass == 0 && write(out, buffer, (size_t)n) != n) return 1;
    }
    close(in);
  }
  if (write(out, buffer, 4) != 4) return 1;
  close(out);
  return rename(argv[2], argv[3]) == 0 ? 0 : 1;
}
