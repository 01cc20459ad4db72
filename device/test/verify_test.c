/* SPDX-License-Identifier: Apache-2.0 */
/* Tests of fwseal_verify, driven by run.py. Each file is fed in pieces of
 * random sizes, with the total length known and unknown.
 *   verify_test vectors DIR                  every vector of DIR/manifest.txt verifies
 *   verify_test file METHOD ORDER B BLOCKS FILE   FILE verifies, in BLOCKS blocks
 *   verify_test damage METHOD ORDER B FILE   every bit flip, cut, extra byte and empty block fails
 *   verify_test contract                     what every call tells, also after the verdict */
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

/* How a file is cut into pieces: random sizes, one byte at a time, or whole. */
enum { RANDOM_PIECES, BYTE_BY_BYTE, WHOLE, PIECE_KINDS };

static void fail_contract(const char* what) {
  fprintf(stderr, "contract: %s\n", what);
  exit(1);
}

/* Feeds the file in pieces; FWSEAL_FILE_OK if it verifies. Checks that the
 * block verdicts come in order, that each names the right bytes, that *used
 * never tells more than was given, and that the verdict is repeated. */
static fwseal_status verify(const params* p, const uint8_t* file, uint32_t size, int known,
                            int pieces, uint32_t* blocks) {
  fwseal_params given;
  fwseal_verifier v;
  fwseal_status s;
  uint32_t at = 0, expected_offset = 0;
  size_t used;
  *blocks = 0;
  given.method = p->method;
  given.order = p->order;
  given.block_size = p->block_size;
  given.length_known = known;
  given.total_length = known ? size : 0;
  fwseal_begin(&v, &given);
  while (at < size) {
    size_t piece = pieces == WHOLE          ? size - at
                   : pieces == BYTE_BY_BYTE ? 1
                                            : 1 + random_below(random_below(4) == 0 ? 3 : 2000);
    if (piece > size - at) piece = size - at;
    used = (size_t)-1;
    s = fwseal_feed(&v, file + at, piece, &used);
    if (used > piece) fail_contract("*used tells more than the piece held");
    if (s == FWSEAL_MORE && used != piece)
      fail_contract("FWSEAL_MORE before the piece was used up");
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
      break;
    }
  }
  if (at == size) s = fwseal_finish(&v);
  /* Without the length, the last block's verdict comes with the file's. */
  if (s == FWSEAL_FILE_OK && p->block_size && v.block_offset + v.block_length + 4 == size - 4 &&
      v.block_index == *blocks) {
    ++*blocks;
  }
  /* The verdict stands: nothing more is taken, and every call repeats it. */
  if (fwseal_finish(&v) != s) fail_contract("fwseal_finish changed the verdict");
  used = 1;
  if (fwseal_feed(&v, file, size, &used) != s || used != 0) {
    fail_contract("fwseal_feed after the verdict took bytes or changed it");
  }
  return s;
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

/* Known and unknown length; whole, byte by byte and several random cuts. */
static int verifies(const params* p, const uint8_t* file, uint32_t size, uint32_t want_blocks,
                    const char* name) {
  int known, round, bad = 0;
  for (known = 0; known < 2; known++) {
    for (round = 0; round < 8; round++) {
      uint32_t blocks;
      int pieces = round == 0 ? WHOLE : round == 1 ? BYTE_BY_BYTE : RANDOM_PIECES;
      fwseal_status s = verify(p, file, size, known, pieces, &blocks);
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
    if (verify(p, file, size, known, RANDOM_PIECES, &blocks) == FWSEAL_FILE_OK) {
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
  /* An empty block before the trailer: its checksum, 0 by both methods, holds. */
  if (p->block_size != 0 && size >= 4) {
    memmove(file + size, file + size - 4, 4);
    memset(file + size - 4, 0, 4);
    bad |= rejected(p, file, size + 4, "an empty block at byte", size - 4);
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

/* The cases where the calls once told less than the truth. */
static int contract(void) {
  static const uint8_t nine[9] = {1, 2, 3, 0, 0, 0, 0, 0, 0};
  fwseal_params p = {FWSEAL_SUM32, FWSEAL_LITTLE, 0, 1, 7};
  fwseal_verifier v;
  size_t used = 99;
  uint8_t file[8] = {5, 6, 7, 8, 26, 0, 0, 0};
  /* Seven bytes expected, nine given: seven are taken, then the length is bad. */
  fwseal_begin(&v, &p);
  if (fwseal_feed(&v, nine, 9, &used) != FWSEAL_LENGTH_BAD || used != 7) {
    fail_contract("a piece past the known length must tell the 7 bytes it took");
  }
  if (fwseal_finish(&v) != FWSEAL_LENGTH_BAD) fail_contract("the length verdict must stand");
  /* Unknown length: FILE_OK, then FILE_OK again. */
  p.length_known = 0;
  p.total_length = 0;
  fwseal_begin(&v, &p);
  if (fwseal_feed(&v, file, 8, &used) != FWSEAL_MORE || used != 8 ||
      fwseal_finish(&v) != FWSEAL_FILE_OK || fwseal_finish(&v) != FWSEAL_FILE_OK) {
    fail_contract("fwseal_finish must repeat FILE_OK");
  }
  /* 0xFFFFFFFF is a length like any other, not "unknown". */
  p.length_known = 1;
  p.total_length = 0xFFFFFFFFu;
  fwseal_begin(&v, &p);
  if (fwseal_feed(&v, file, 8, &used) != FWSEAL_MORE || used != 8 ||
      fwseal_finish(&v) != FWSEAL_LENGTH_BAD) {
    fail_contract("a known length of 0xFFFFFFFF must be waited for");
  }
  printf("contract holds\n");
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "contract") == 0) return contract();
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
