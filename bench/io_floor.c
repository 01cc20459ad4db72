/* The I/O floor: what any tool that makes the upgrade file must at least do.
   Reads the image twice and writes one copy, with 1 MiB buffers, then
   renames the copy. No checksum. Usage: io_floor IMAGE OUTPUT FINAL */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static char buffer[1 << 20];

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (int pass = 0; pass < 2; ++pass) {
    int in = open(argv[1], O_RDONLY);
    if (in < 0 || out < 0) return 1;
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0) {
      if (pass == 0 && write(out, buffer, (size_t)n) != n) return 1;
    }
    close(in);
  }
  if (write(out, buffer, 4) != 4) return 1;
  close(out);
  return rename(argv[2], argv[3]) == 0 ? 0 : 1;
}
