/* Tests of fwseal_verify, driven by run.py. Each file is fed in pieces of
 * random sizes, with the total length known and unknown.
 *   verify_test vectors DIR                  every vector of DIR/manifest.txt verifies
 *   verify_test file METHOD ORDER B BLOCKS FILE   FILE verifies, in BLOCKS blocks
 *   verify_test damage METHOD ORDER B FILE   every bit flip, cut and extra byte fails */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../fwseal_verify.h"

#define MAX_FILE (1u << 20)

static unsigned long rng_state = 1;
static unsigned random_below(unsigned n) {
  rng_state = rng_state * 1103515245ul + 12345ul;
  return (unsigned)((rng_state >> 16) & 0x7FFFu) % n;
}

typedef struct {
  fwseal_method method;
  fwseal_order order;
  uint32_t block_size;
} params;

/* Feeds the file in random pieces; FWSEAL_FILE_OK if it verifies. Checks that
 * the block verdicts come in order and that each names the right bytes. */
static fwseal_status verify(const params* p, const uint8_t* file, uint32_t size, int known,
                            uint32_t* blocks) {
  fwseal_verifier v;
  uint32_t at = 0, expected_offset = 0;
  *blocks = 0;
  fwseal_begin(&v, p->method, p->order, p->block_size, known ? size : FWSEAL_UNKNOWN_LENGTH);
  while (at < size) {
    size_t piece = 1 + random_below(random_below(4) == 0 ? 3 : 2000), used;
    fwseal_status s;
    if (piece > size - at) piece = size - at;
    s = fwseal_feed(&v, file + at, piece, &used);
    at += (uint32_t)used;
    if (s == FWSEAL_BLOCK_OK) {
      if (v.block_index != *blocks || v.block_offset != expected_offset || v.block_length == 0 ||
          (p->block_size && v.block_length > p->block_size)) {
        fprintf(stderr, "block %u: index %u offset %u length %u\n", (unsigned)*blocks,
                (unsigned)v.block_index, (unsigned)v.block_offset, (unsigned)v.block_length);
        exit(1);
      }
      expected_offset += v.block_length + 4;
      ++*blocks;
    } else if (s != FWSEAL_MORE) {
      return s;
    }
  }
  {
    fwseal_status s = fwseal_finish(&v);
    /* Without the length, the last block's verdict comes with the file's. */
    if (s == FWSEAL_FILE_OK && p->block_size && v.block_offset + v.block_length + 4 == size - 4 &&
        v.block_index == *blocks) {
      ++*blocks;
    }
    return s;
  }
}

static uint8_t* read_file(const char* name, uint32_t* size) {
  FILE* f = fopen(name, "rb");
  uint8_t* data = malloc(MAX_FILE + 16);
  size_t n;
  if (!f || !data) {
    fprintf(stderr, "cannot read %s\n", name);
    exit(2);
  }
  n = fread(data, 1, MAX_FILE, f);
  fclose(f);
  *size = (uint32_t)n;
  return data;
}

static params parse_params(const char* method, const char* order, const char* block) {
  params p;
  p.method = strcmp(method, "crc32") == 0 ? FWSEAL_CRC32 : FWSEAL_SUM32;
  p.order = strcmp(order, "big") == 0 ? FWSEAL_BIG : FWSEAL_LITTLE;
  p.block_size = (uint32_t)strtoul(block, NULL, 10);
  return p;
}

/* Known and unknown length, several piece patterns each. */
static int verifies(const params* p, const uint8_t* file, uint32_t size, uint32_t want_blocks,
                    const char* name) {
  int known, round, bad = 0;
  for (known = 0; known < 2; known++) {
    for (round = 0; round < 8; round++) {
      uint32_t blocks;
      fwseal_status s = verify(p, file, size, known, &blocks);
      if (s != FWSEAL_FILE_OK || blocks != want_blocks) {
        fprintf(stderr, "%s: status %d, %u blocks of %u (length %s)\n", name, (int)s,
                (unsigned)blocks, (unsigned)want_blocks, known ? "known" : "unknown");
        bad = 1;
      }
    }
  }
  return bad;
}

static int rejected(const params* p, const uint8_t* file, uint32_t size, const char* what,
                    unsigned detail) {
  int known, bad = 0;
  for (known = 0; known < 2; known++) {
    uint32_t blocks;
    if (verify(p, file, size, known, &blocks) == FWSEAL_FILE_OK) {
      fprintf(stderr, "accepted with %s %u (length %s)\n", what, detail,
              known ? "known" : "unknown");
      bad = 1;
    }
  }
  return bad;
}

static int damage(const params* p, const char* name) {
  uint32_t size, i;
  uint8_t* file = read_file(name, &size);
  int bad = 0, bit;
  for (i = 0; i < size; i++) {
    for (bit = 0; bit < 8; bit++) {
      file[i] ^= (uint8_t)(1u << bit);
      bad |= rejected(p, file, size, "a flip at byte", i);
      file[i] ^= (uint8_t)(1u << bit);
    }
  }
  for (i = 0; i < size; i++) bad |= rejected(p, file, i, "a cut to", i);
  for (i = 1; i <= 9; i++) {
    memset(file + size, (int)(i * 37), i);
    bad |= rejected(p, file, size + i, "extra bytes:", i);
  }
  free(file);
  return bad;
}

static int vectors(const char* dir) {
  char path[4096], line[4096];
  FILE* manifest;
  int bad = 0, count = 0;
  snprintf(path, sizeof path, "%s/manifest.txt", dir);
  manifest = fopen(path, "r");
  if (!manifest) {
    fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }
  while (fgets(line, sizeof line, manifest)) {
    char file[1024], method[16], order[16], block[32], image[32], tag[16];
    uint32_t size, blocks, length, block_size;
    uint8_t* data;
    params p;
    if (line[0] == '#' || line[0] == '\n') continue;
    if (sscanf(line, "%1023s %15s %15s %31s %31s %15s", file, method, order, block, image, tag) !=
        6) {
      fprintf(stderr, "bad manifest line: %s", line);
      return 2;
    }
    p = parse_params(method, order, block);
    length = (uint32_t)strtoul(image, NULL, 10);
    block_size = p.block_size;
    blocks = block_size ? (length + block_size - 1) / block_size : 0;
    snprintf(path, sizeof path, "%s/%s", dir, file);
    data = read_file(path, &size);
    bad |= verifies(&p, data, size, blocks, file);
    free(data);
    count++;
  }
  fclose(manifest);
  printf("%d vectors\n", count);
  return bad || count == 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "vectors") == 0) return vectors(argv[2]);
  if (argc == 7 && strcmp(argv[1], "file") == 0) {
    params p = parse_params(argv[2], argv[3], argv[4]);
    uint32_t size;
    uint8_t* data = read_file(argv[6], &size);
    int bad = verifies(&p, data, size, (uint32_t)strtoul(argv[5], NULL, 10), argv[6]);
    free(data);
    return bad;
  }
  if (argc == 6 && strcmp(argv[1], "damage") == 0) {
    params p = parse_params(argv[2], argv[3], argv[4]);
    return damage(&p, argv[5]);
  }
  fprintf(stderr, "usage: see the comment at the top of verify_test.c\n");
  return 2;
}
