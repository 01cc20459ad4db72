/* SPDX-License-Identifier: Apache-2.0 */
/* The I/O floor: what any tool that makes the upgrade file must at least do.
   Reads the image twice and writes one copy through a page-aligned 1 MiB
   buffer, into a file that it creates, then renames the copy. No checksum.
   With "reserve", the best floor: the output's space is set aside first
   (fallocate with FALLOC_FL_KEEP_SIZE, to the final length) and the file cut
   to its length at the end, as fwSealcode does, so that the file system does
   not extend it page by page. Neither copy_file_range nor mmap beat it.
   With "reserve parallel", the floor of fwSealcode's own way with a large
   image: four threads read pieces of 256 KiB into two slots each while the
   calling thread writes the slots in order, and then four threads read the
   image again in four parts side by side. Usage:
   io_floor IMAGE OUTPUT FINAL [reserve [parallel]] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBufferSize = 1 << 20 };
enum { kThreads = 4, kSlots = 2 * kThreads, kPiece = 256 << 10 };

static const char* imageName;
static off_t imageSize;
static char* slots[kSlots];
static off_t slotPiece[kSlots]; /* the piece a slot takes next, or holds */
static int slotReady[kSlots];
static ssize_t slotBytes[kSlots];
static off_t nextPiece;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;

static void* readPieces(void* unused) {
  (void)unused;
  int in = open(imageName, O_RDONLY);
  if (in < 0) exit(1);
  for (;;) {
    pthread_mutex_lock(&lock);
    const off_t i = nextPiece++;
    const int s = (int)(i % kSlots);
    while (i * kPiece < imageSize && (slotPiece[s] != i || slotReady[s]))
      pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
    if (i * kPiece >= imageSize) break;
    const ssize_t n = pread(in, slots[s], kPiece, i * kPiece);
    if (n <= 0) exit(1);
    pthread_mutex_lock(&lock);
    slotBytes[s] = n;
    slotReady[s] = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
  }
  close(in);
  return NULL;
}

static void* readPart(void* arg) {
  const long t = (long)arg;
  char* buffer = mmap(NULL, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  int in = open(imageName, O_RDONLY);
  if (buffer == MAP_FAILED || in < 0) exit(1);
  const off_t end = imageSize * (t + 1) / kThreads;
  for (off_t at = imageSize * t / kThreads; at < end;) {
    const ssize_t n = pread(in, buffer, end - at < kPiece ? (size_t)(end - at) : kPiece, at);
    if (n <= 0) exit(1);
    at += n;
  }
  close(in);
  return NULL;
}

static void parallelPasses(int out) {
  pthread_t threads[kThreads];
  for (int s = 0; s < kSlots; ++s) {
    slots[s] = mmap(NULL, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slots[s] == MAP_FAILED) exit(1);
    slotPiece[s] = s;
  }
  for (long t = 0; t < kThreads; ++t) pthread_create(&threads[t], NULL, readPieces, NULL);
  for (off_t i = 0; i * kPiece < imageSize; ++i) {
    const int s = (int)(i % kSlots);
    pthread_mutex_lock(&lock);
    while (slotPiece[s] != i || !slotReady[s]) pthread_cond_wait(&changed, &lock);
    pthread_mutex_unlock(&lock);
    if (write(out, slots[s], (size_t)slotBytes[s]) != slotBytes[s]) exit(1);
    pthread_mutex_lock(&lock);
    slotPiece[s] = i + kSlots;
    slotReady[s] = 0;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
  }
  for (int t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
  for (long t = 0; t < kThreads; ++t) pthread_create(&threads[t], NULL, readPart, (void*)t);
  for (int t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
}

int main(int argc, char** argv) {
  const int reserve = argc >= 5 && strcmp(argv[4], "reserve") == 0;
  const int parallel = argc == 6 && reserve && strcmp(argv[5], "parallel") == 0;
  if (argc != 4 && !(argc == 5 && reserve) && !parallel) return 2;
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
  if (parallel) {
    struct stat info;
    if (stat(argv[1], &info) != 0) return 1;
    imageName = argv[1];
    imageSize = info.st_size;
    parallelPasses(out);
  }
  for (int pass = 0; pass < 2 && !parallel; ++pass) {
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
