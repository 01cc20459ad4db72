/* SPDX-License-Identifier: Apache-2.0 */
/* The upgrade protocol (v2) between a host (fwSealsend) and a bootloader on
 * a serial line, for both sides: the bootloader and the sender include this
 * header, and the tests' fakes read it (tests/upgrade_protocol.py).
 *
 * The board says WAIT; the host sends FWSEAL_UP_REQUEST and the header; the
 * board says READY <chunk>, then NEXT <offset> <length> for each chunk in
 * turn, and the host answers each NEXT with exactly one frame; the board's
 * last word is INSTALLED <image length> <CRC-32 of the image, 8 hex digits>
 * [ticks <n>], or REJECTED <reason>. Lines end in "\n", numbers are decimal
 * unless said otherwise, every field of the header and the frame is
 * little-endian. */
#ifndef FWSEAL_UPGRADE_H
#define FWSEAL_UPGRADE_H

#include <stdint.h>

/* ---- The host's bytes ---- */

#define FWSEAL_UP_REQUEST 'U'

/* "FWSL", method (0 sum32, 1 crc32), order (0 little, 1 big), two zero
 * bytes, block size (0: whole) and the upgrade file's length, u32. */
#define FWSEAL_UP_MAGIC "FWSL"
#define FWSEAL_UP_HEADER_SIZE 16
#define FWSEAL_UP_AT_METHOD 4
#define FWSEAL_UP_AT_ORDER 5
#define FWSEAL_UP_AT_BLOCK_SIZE 8
#define FWSEAL_UP_AT_FILE_LENGTH 12

/* Offset u32, length u16, the chunk's bytes, then the CRC-32 of all before
 * it, u32. */
#define FWSEAL_UP_FRAME_HEAD 6
#define FWSEAL_UP_FRAME_TAIL 4
#define FWSEAL_UP_LARGEST_CHUNK 65535u

/* ---- The board's lines ---- */

#define FWSEAL_UP_BANNER "fwSeal bootloader" /* after a reset */
#define FWSEAL_UP_WAIT "WAIT"                /* a request is taken for a while */
#define FWSEAL_UP_READY "READY"              /* READY <largest chunk> */
#define FWSEAL_UP_NEXT "NEXT"                /* NEXT <offset> <length> */
#define FWSEAL_UP_INSTALLED "INSTALLED"
#define FWSEAL_UP_TICKS "ticks"       /* after INSTALLED's figures: the verifier's time */
#define FWSEAL_UP_REJECTED "REJECTED" /* REJECTED <reason> */
#define FWSEAL_UP_BOOT "BOOT"         /* BOOT <image length> <CRC-32>: leaving for the image */

/* The reasons of REJECTED. */
#define FWSEAL_UP_REASON_HEADER "header" /* not a header of this protocol */
/* A layout the board cannot take; then, from boards that say them, its
 * limits: the largest image and the largest block, in bytes. */
#define FWSEAL_UP_REASON_PARAMETERS "parameters"
#define FWSEAL_UP_REASON_STREAM "stream" /* the line failed every try of one chunk */
#define FWSEAL_UP_REASON_IMAGE "image"   /* the first 8 bytes are no vector table */
#define FWSEAL_UP_REASON_FLASH "flash"
#define FWSEAL_UP_REASON_BLOCK "block checksum"
#define FWSEAL_UP_REASON_TRAILER "trailer"
#define FWSEAL_UP_REASON_LENGTH "length"

/* No line of the board is longer; a host may cut longer ones there. */
#define FWSEAL_UP_LONGEST_LINE 200

/* ---- Time, in milliseconds ---- */

/* The board: how long a WAIT stands; a byte inside the header; the first
 * byte of a frame; any later byte of it; an upgrade with no verified header
 * or chunk for this long is refused; the tries of one chunk. */
#define FWSEAL_UP_WAIT_MS 2000
#define FWSEAL_UP_HEADER_BYTE_MS 1000
#define FWSEAL_UP_FIRST_FRAME_BYTE_MS 1000
#define FWSEAL_UP_FRAME_BYTE_MS 50
#define FWSEAL_UP_STALL_MS 3000
#define FWSEAL_UP_BOARD_TRIES 3

/* The host: a session that makes no progress (READY, or a NEXT for bytes
 * not asked for before, or the last word) for this long is given up, and so
 * is one chunk asked for this many times. */
#define FWSEAL_UP_PROGRESS_MS 4000
#define FWSEAL_UP_HOST_TRIES 10

/* ---- Both sides' coding ---- */

static inline uint32_t fwseal_up_get32(const uint8_t* at) {
  return (uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24;
}

static inline void fwseal_up_put32(uint8_t* at, uint32_t value) {
  at[0] = (uint8_t)value;
  at[1] = (uint8_t)(value >> 8);
  at[2] = (uint8_t)(value >> 16);
  at[3] = (uint8_t)(value >> 24);
}

typedef struct {
  uint8_t method; /* 0 sum32, 1 crc32 */
  uint8_t order;  /* 0 little, 1 big */
  uint32_t block_size;
  uint32_t file_length;
} fwseal_up_header;

static inline void fwseal_up_put_header(uint8_t out[FWSEAL_UP_HEADER_SIZE],
                                        const fwseal_up_header* h) {
  int i;
  for (i = 0; i < 4; i++) out[i] = (uint8_t)FWSEAL_UP_MAGIC[i];
  out[FWSEAL_UP_AT_METHOD] = h->method;
  out[FWSEAL_UP_AT_ORDER] = h->order;
  out[6] = 0;
  out[7] = 0;
  fwseal_up_put32(out + FWSEAL_UP_AT_BLOCK_SIZE, h->block_size);
  fwseal_up_put32(out + FWSEAL_UP_AT_FILE_LENGTH, h->file_length);
}

/* 0, or -1 for bytes that are no header of this protocol. */
static inline int fwseal_up_get_header(const uint8_t in[FWSEAL_UP_HEADER_SIZE],
                                       fwseal_up_header* h) {
  int i;
  for (i = 0; i < 4; i++) {
    if (in[i] != (uint8_t)FWSEAL_UP_MAGIC[i]) return -1;
  }
  if (in[FWSEAL_UP_AT_METHOD] > 1 || in[FWSEAL_UP_AT_ORDER] > 1 || in[6] != 0 || in[7] != 0) {
    return -1;
  }
  h->method = in[FWSEAL_UP_AT_METHOD];
  h->order = in[FWSEAL_UP_AT_ORDER];
  h->block_size = fwseal_up_get32(in + FWSEAL_UP_AT_BLOCK_SIZE);
  h->file_length = fwseal_up_get32(in + FWSEAL_UP_AT_FILE_LENGTH);
  return 0;
}

static inline void fwseal_up_put_frame_head(uint8_t out[FWSEAL_UP_FRAME_HEAD], uint32_t offset,
                                            uint16_t length) {
  fwseal_up_put32(out, offset);
  out[4] = (uint8_t)length;
  out[5] = (uint8_t)(length >> 8);
}

#endif
