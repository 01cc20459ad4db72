// SPDX-License-Identifier: Apache-2.0
/* fwseal_verify: checks a fwSealcode upgrade file on the device, as its bytes
 * arrive in pieces of any size (UART, USB, a radio). C99, no allocation, no
 * stdio; the whole state is one fwseal_verifier.
 *
 * The file: the image whole or in blocks of block_size bytes, each block
 * followed by its 4-byte checksum, then the 4-byte checksum of the whole image
 * (the trailer). See docs/format.md.
 *
 * Use, as examples/bootloader/boot.c does it (receive_upgrade):
 *   fwseal_params p = {FWSEAL_CRC32, FWSEAL_BIG, 1024, 1, total};  (or 0, 0: length unknown)
 *   fwseal_verifier v;
 *   fwseal_begin(&v, &p);
 *   for each piece the UART gives (any size):
 *     while (piece not used up) {
 *       size_t used;
 *       fwseal_status s = fwseal_feed(&v, piece, size, &used);
 *       append the `used` bytes to a buffer that holds the current block;
 *       piece += used; size -= used;
 *       if (s == FWSEAL_BLOCK_OK) {
 *         write the first v.block_length bytes of the buffer (block
 *         v.block_index) to flash, and drop them and their 4-byte checksum;
 *       } else if (s != FWSEAL_MORE) {
 *         give up: the file is bad (s says how);
 *       }
 *     }
 *   then fwseal_finish(&v) == FWSEAL_FILE_OK means every block and the trailer
 *   verified; with an unknown total length the last block is only judged here.
 *   Only then may the image be marked valid.
 *
 * The contract: *used always tells how many bytes the call took. Once a verdict
 * on the whole file is given (a bad block, trailer or length, or FILE_OK from
 * fwseal_finish), every later call takes nothing and gives that verdict again.
 *
 * With the total length known, a block's verdict comes as its checksum's last
 * byte arrives. Without it, the end of the file cannot be told from a new block
 * until 8 more bytes arrive (a last short block, then its checksum and the
 * trailer), so each verdict comes up to 8 bytes later and the last at finish.
 */
#ifndef FWSEAL_VERIFY_H
#define FWSEAL_VERIFY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { FWSEAL_SUM32 = 0, FWSEAL_CRC32 = 1 } fwseal_method;
typedef enum { FWSEAL_LITTLE = 0, FWSEAL_BIG = 1 } fwseal_order;

typedef enum {
  FWSEAL_MORE = 0,    /* every byte was taken; nothing to tell yet */
  FWSEAL_BLOCK_OK,    /* block block_index verified */
  FWSEAL_BLOCK_BAD,   /* block block_index did not: the file is bad */
  FWSEAL_FILE_OK,     /* from fwseal_finish: the last block and the trailer verified */
  FWSEAL_TRAILER_BAD, /* the checksum of the whole image differs */
  FWSEAL_LENGTH_BAD   /* more or fewer bytes than any image of these parameters gives */
} fwseal_status;

/* How the upgrade file was made, and its length if the sender told it. */
typedef struct {
  fwseal_method method;
  fwseal_order order;
  uint32_t block_size;   /* 0: whole mode */
  int length_known;      /* 0: the file's end is known only at fwseal_finish */
  uint32_t total_length; /* with length_known: the upgrade file's length in bytes */
} fwseal_params;

typedef struct {
  /* Set by fwseal_begin. */
  uint32_t block_size; /* 0: whole mode */
  uint32_t total;      /* with length_known only */
  uint8_t method, order, length_known;
  /* Progress. */
  uint8_t state;      /* data, checksum or trailer bytes next */
  uint8_t field_fill; /* bytes of the checksum field gathered */
  uint8_t window[8];  /* unknown length only: bytes whose role is not known yet */
  uint8_t window_at, window_fill;
  uint8_t verdict; /* the verdict on the whole file, once there is one; else FWSEAL_MORE */
  uint32_t taken;  /* bytes of the file given a role so far */
  uint32_t block_value, image_value, field;
  uint32_t at_index, at_offset, at_length; /* the block being read */
  /* The block of the last verdict: its index, where it starts in the upgrade
   * file, and its length (without the checksum). */
  uint32_t block_index, block_offset, block_length;
} fwseal_verifier;

void fwseal_begin(fwseal_verifier* v, const fwseal_params* params);

/* Takes bytes until a block's verdict is due or data runs out; *used tells
 * how many it took. After the verdict on the file it takes nothing and
 * repeats it. */
fwseal_status fwseal_feed(fwseal_verifier* v, const uint8_t* data, size_t size, size_t* used);

/* After the last byte: FWSEAL_FILE_OK, or what is wrong; the same again on
 * every later call. */
fwseal_status fwseal_finish(fwseal_verifier* v);

#ifdef __cplusplus
}
#endif

#endif
