/* SPDX-License-Identifier: Apache-2.0 */
/* The I/O floor: what any tool that makes the upgrade file must at least do.
   Reads the image twice and writes one copy through a page-aligned 1 MiB
   buffer, into a file that it creates, then renames the copy. No checksum.
   With "reserve", the best floor: the output's space is set aside first
   (fallocate with FALLOC_FL_KEEP_SIZE, to the final length) and the file cut
   to its length at the end, as fwSealcode does, so that the file system does
   not extend it page by page. Neither copy_file_range nor mmap beat it.
   Usage: io_floor IMAGE OUTPUT FINAL [reserve] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBufferSize = 1 << 20 };

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && strcmp(argv[4], "reserve") == 0)) return 2;
  const int reserve = argc == 5;
  char* buffer =
      mmap(NULL, kBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) return 1;
  /* Created, never truncated: the output is new in every run. */
  int out = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (out < 0) return 1;
  off_t length = 4;
  if (reserve) {
    struct stat image;
    if (stat(argv[1], &image) != 0) return 1;
    length += image.st_size;
    if (fallocate(out, FALLOC_FL_KEEP_SIZE, 0, length) != 0) return 1;
  }
  for (int pass = 0; pass < 2; ++pass) {
    int in = open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    ssize_t n;
    while ((n = read(in, buffer, kBufferSize)) > 0) {
      if (pass == 0 && write(out, buffer, (size_t)n) != n) return 1;
    }
    close(in);
  }
  if (write(out, buffer, 4) != 4) return 1;
  if (reserve && ftruncate(out, length) != 0) return 1;
  close(out);
  return rename(argv[2], argv[3]) == 0 ? 0 : 1;
}
