/* SPDX-License-Identifier: Apache-2.0 */
/* fwseal_verify: see fwseal_verify.h. Byte at a time, so that the code stays
 * small; the CRC is table-free unless FWSEAL_CRC_TABLE is defined, which
 * spends 1 KiB of constant data for several times the speed. */
#include "fwseal_verify.h"

#include <string.h>

/* Gives each incoming byte a role (data, block checksum or trailer) and compares running values
   with the stored checksums. With a known length, fwseal_feed gets the role from known_role by
   counting; otherwise bytes wait in an 8-byte window until their role is certain. take alone
   applies a role and moves the state on, while fwseal_finish places the bytes still waiting and
   judges the trailer. fwseal_begin must come first, and a verdict stored by conclude ends all
   further work. */
enum { DATA = 0, CHECKSUM = 1, TRAILER = 2, DONE = 3 };

#ifdef FWSEAL_CRC_TABLE
/* Entry i is what the eight shifts of the table-free crc_byte make of i, so both builds give the
   same CRC. */
static const uint32_t crc_table[256] = {
    0x00000000u, 0x77073096u, 0xee0e612cu, 0x990951bau, 0x076dc419u, 0x706af48fu, 0xe963a535u,
    0x9e6495a3u, 0x0edb8832u, 0x79dcb8a4u, 0xe0d5e91eu, 0x97d2d988u, 0x09b64c2bu, 0x7eb17cbdu,
    0xe7b82d07u, 0x90bf1d91u, 0x1db71064u, 0x6ab020f2u, 0xf3b97148u, 0x84be41deu, 0x1adad47du,
    0x6ddde4ebu, 0xf4d4b551u, 0x83d385c7u, 0x136c9856u, 0x646ba8c0u, 0xfd62f97au, 0x8a65c9ecu,
    0x14015c4fu, 0x63066cd9u, 0xfa0f3d63u, 0x8d080df5u, 0x3b6e20c8u, 0x4c69105eu, 0xd56041e4u,
    0xa2677172u, 0x3c03e4d1u, 0x4b04d447u, 0xd20d85fdu, 0xa50ab56bu, 0x35b5a8fau, 0x42b2986cu,
    0xdbbbc9d6u, 0xacbcf940u, 0x32d86ce3u, 0x45df5c75u, 0xdcd60dcfu, 0xabd13d59u, 0x26d930acu,
    0x51de003au, 0xc8d75180u, 0xbfd06116u, 0x21b4f4b5u, 0x56b3c423u, 0xcfba9599u, 0xb8bda50fu,
    0x2802b89eu, 0x5f058808u, 0xc60cd9b2u, 0xb10be924u, 0x2f6f7c87u, 0x58684c11u, 0xc1611dabu,
    0xb6662d3du, 0x76dc4190u, 0x01db7106u, 0x98d220bcu, 0xefd5102au, 0x71b18589u, 0x06b6b51fu,
    0x9fbfe4a5u, 0xe8b8d433u, 0x7807c9a2u, 0x0f00f934u, 0x9609a88eu, 0xe10e9818u, 0x7f6a0dbbu,
    0x086d3d2du, 0x91646c97u, 0xe6635c01u, 0x6b6b51f4u, 0x1c6c6162u, 0x856530d8u, 0xf262004eu,
    0x6c0695edu, 0x1b01a57bu, 0x8208f4c1u, 0xf50fc457u, 0x65b0d9c6u, 0x12b7e950u, 0x8bbeb8eau,
    0xfcb9887cu, 0x62dd1ddfu, 0x15da2d49u, 0x8cd37cf3u, 0xfbd44c65u, 0x4db26158u, 0x3ab551ceu,
    0xa3bc0074u, 0xd4bb30e2u, 0x4adfa541u, 0x3dd895d7u, 0xa4d1c46du, 0xd3d6f4fbu, 0x4369e96au,
    0x346ed9fcu, 0xad678846u, 0xda60b8d0u, 0x44042d73u, 0x33031de5u, 0xaa0a4c5fu, 0xdd0d7cc9u,
    0x5005713cu, 0x270241aau, 0xbe0b1010u, 0xc90c2086u, 0x5768b525u, 0x206f85b3u, 0xb966d409u,
    0xce61e49fu, 0x5edef90eu, 0x29d9c998u, 0xb0d09822u, 0xc7d7a8b4u, 0x59b33d17u, 0x2eb40d81u,
    0xb7bd5c3bu, 0xc0ba6cadu, 0xedb88320u, 0x9abfb3b6u, 0x03b6e20cu, 0x74b1d29au, 0xead54739u,
    0x9dd277afu, 0x04db2615u, 0x73dc1683u, 0xe3630b12u, 0x94643b84u, 0x0d6d6a3eu, 0x7a6a5aa8u,
    0xe40ecf0bu, 0x9309ff9du, 0x0a00ae27u, 0x7d079eb1u, 0xf00f9344u, 0x8708a3d2u, 0x1e01f268u,
    0x6906c2feu, 0xf762575du, 0x806567cbu, 0x196c3671u, 0x6e6b06e7u, 0xfed41b76u, 0x89d32be0u,
    0x10da7a5au, 0x67dd4accu, 0xf9b9df6fu, 0x8ebeeff9u, 0x17b7be43u, 0x60b08ed5u, 0xd6d6a3e8u,
    0xa1d1937eu, 0x38d8c2c4u, 0x4fdff252u, 0xd1bb67f1u, 0xa6bc5767u, 0x3fb506ddu, 0x48b2364bu,
    0xd80d2bdau, 0xaf0a1b4cu, 0x36034af6u, 0x41047a60u, 0xdf60efc3u, 0xa867df55u, 0x316e8eefu,
    0x4669be79u, 0xcb61b38cu, 0xbc66831au, 0x256fd2a0u, 0x5268e236u, 0xcc0c7795u, 0xbb0b4703u,
    0x220216b9u, 0x5505262fu, 0xc5ba3bbeu, 0xb2bd0b28u, 0x2bb45a92u, 0x5cb36a04u, 0xc2d7ffa7u,
    0xb5d0cf31u, 0x2cd99e8bu, 0x5bdeae1du, 0x9b64c2b0u, 0xec63f226u, 0x756aa39cu, 0x026d930au,
    0x9c0906a9u, 0xeb0e363fu, 0x72076785u, 0x05005713u, 0x95bf4a82u, 0xe2b87a14u, 0x7bb12baeu,
    0x0cb61b38u, 0x92d28e9bu, 0xe5d5be0du, 0x7cdcefb7u, 0x0bdbdf21u, 0x86d3d2d4u, 0xf1d4e242u,
    0x68ddb3f8u, 0x1fda836eu, 0x81be16cdu, 0xf6b9265bu, 0x6fb077e1u, 0x18b74777u, 0x88085ae6u,
    0xff0f6a70u, 0x66063bcau, 0x11010b5cu, 0x8f659effu, 0xf862ae69u, 0x616bffd3u, 0x166ccf45u,
    0xa00ae278u, 0xd70dd2eeu, 0x4e048354u, 0x3903b3c2u, 0xa7672661u, 0xd06016f7u, 0x4969474du,
    0x3e6e77dbu, 0xaed16a4au, 0xd9d65adcu, 0x40df0b66u, 0x37d83bf0u, 0xa9bcae53u, 0xdebb9ec5u,
    0x47b2cf7fu, 0x30b5ffe9u, 0xbdbdf21cu, 0xcabac28au, 0x53b39330u, 0x24b4a3a6u, 0xbad03605u,
    0xcdd70693u, 0x54de5729u, 0x23d967bfu, 0xb3667a2eu, 0xc4614ab8u, 0x5d681b02u, 0x2a6f2b94u,
    0xb40bbe37u, 0xc30c8ea1u, 0x5a05df1bu, 0x2d02ef8du};
static uint32_t crc_byte(uint32_t reg, uint8_t byte) {
  return (reg >> 8) ^ crc_table[(reg ^ byte) & 0xFFu];
}
#else
static uint32_t crc_byte(uint32_t reg, uint8_t byte) {
  int k;
  reg ^= byte;
  /* 0u - (reg & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
     applied without a branch: 2 becomes 1, and 1 becomes 0xEDB88320. */
  for (k = 0; k < 8; k++) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
  return reg;
}
#endif

/* Running values: the sum itself, or the CRC register, whose complement is
 * the CRC; both start where no bytes give 0. */
static uint32_t start_value(const fwseal_verifier* v) {
  return v->method == FWSEAL_CRC32 ? 0xFFFFFFFFu : 0u;
}

static uint32_t add_byte(const fwseal_verifier* v, uint32_t value, uint8_t byte) {
  /* The sum wraps modulo 2^32, as unsigned arithmetic does. */
  return v->method == FWSEAL_CRC32 ? crc_byte(value, byte) : value + byte;
}

static uint32_t final_value(const fwseal_verifier* v, uint32_t value) {
  return v->method == FWSEAL_CRC32 ? ~value : value;
}

void fwseal_begin(fwseal_verifier* v, const fwseal_params* params) {
  /* Zero is also DATA and FWSEAL_MORE, so this sets the first state and the absence of a verdict. */
  memset(v, 0, sizeof *v);
  /* Any value other than FWSEAL_CRC32 counts as the sum, so later tests meet just two methods; the
     order is treated likewise. */
  v->method = params->method == FWSEAL_CRC32 ? FWSEAL_CRC32 : FWSEAL_SUM32;
  v->order = params->order == FWSEAL_BIG ? FWSEAL_BIG : FWSEAL_LITTLE;
  v->block_size = params->block_size;
  v->length_known = params->length_known ? 1u : 0u;
  v->total = v->length_known ? params->total_length : 0u;
  v->block_value = v->image_value = start_value(v);
}

/* The verdict on the whole file: kept, and given again on every later call. */
static fwseal_status conclude(fwseal_verifier* v, fwseal_status status) {
  v->verdict = (uint8_t)status;
  return status;
}

/* One byte whose role is known; gives a block's verdict when one is due. */
static fwseal_status take(fwseal_verifier* v, uint8_t byte, uint8_t role) {
  v->taken++;
  if (role == DATA) {
    v->block_value = add_byte(v, v->block_value, byte);
    v->image_value = add_byte(v, v->image_value, byte);
    v->at_length++;
    return FWSEAL_MORE;
  }
  /* Only the first trailer byte can find the state still at DATA. With blocks of 4 and a known
     total of 7, three data bytes are followed directly by the trailer and end here. */
  if (role == TRAILER && v->state == DATA && v->block_size != 0 && v->at_length != 0) {
    return conclude(v, FWSEAL_LENGTH_BAD); /* a block without its checksum */
  }
  v->state = role;
  /* Four bytes push out whatever the field held, so it needs no clearing. Little-endian bytes
     enter at the top and move down: 26, 0, 0, 0 ends as 26. */
  v->field =
      v->order == FWSEAL_BIG ? (v->field << 8) | byte : (v->field >> 8) | ((uint32_t)byte << 24);
  if (++v->field_fill < 4) return FWSEAL_MORE;
  v->field_fill = 0;
  if (role == TRAILER) {
    v->state = DONE;
    return FWSEAL_MORE; /* judged by fwseal_finish */
  }
  v->state = DATA;
  /* The block's position is recorded before the comparison, so that a bad block can be named too. */
  v->block_index = v->at_index++;
  v->block_offset = v->at_offset;
  v->block_length = v->at_length;
  v->at_offset += v->at_length + 4;
  v->at_length = 0;
  if (final_value(v, v->block_value) != v->field) return conclude(v, FWSEAL_BLOCK_BAD);
  /* Only the block's value restarts; image_value runs on across blocks, without their checksums,
     for the trailer. */
  v->block_value = start_value(v);
  return FWSEAL_BLOCK_OK;
}

/* The role of the next byte when the total length is known. */
static uint8_t known_role(const fwseal_verifier* v) {
  /* At least 1, since fwseal_feed stops once taken reaches total. */
  uint32_t left = v->total - v->taken;
  if (left <= 4) return TRAILER;
  if (v->state == CHECKSUM) return CHECKSUM;
  /* With blocks of 4 and a total of 18, the second block has two data bytes when 8 bytes are left,
     so its checksum starts there. The test of at_length keeps an empty block from being accepted
     at that point. */
  if (v->block_size != 0 && (v->at_length == v->block_size || (left == 8 && v->at_length != 0))) {
    return CHECKSUM; /* after a full block, or a short last one */
  }
  return DATA;
}

static uint8_t window_pop(fwseal_verifier* v) {
  /* The window is a ring of 8, oldest byte first; callers make sure that it is not empty. */
  uint8_t byte = v->window[v->window_at];
  v->window_at = (uint8_t)((v->window_at + 1u) & 7u);
  v->window_fill--;
  return byte;
}

/* With the length unknown, a byte is data for sure once 8 more follow it, or
 * checksum for sure once a full block precedes it. */
static int checksum_next(const fwseal_verifier* v) {
  /* The state covers the second to fourth checksum bytes, the full block the first. */
  return v->state == CHECKSUM || (v->block_size != 0 && v->at_length == v->block_size);
}

fwseal_status fwseal_feed(fwseal_verifier* v, const uint8_t* data, size_t size, size_t* used) {
  fwseal_status verdict = FWSEAL_MORE;
  size_t i;
  *used = 0;
  if (v->verdict != FWSEAL_MORE) return (fwseal_status)v->verdict;
  /* A byte that brings a verdict is still counted in i, while the break below leaves the surplus
     byte out. */
  for (i = 0; i < size && verdict == FWSEAL_MORE; i++) {
    if (v->length_known) {
      if (v->taken == v->total) {
        verdict = conclude(v, FWSEAL_LENGTH_BAD); /* one byte too many: not taken */
        break;
      }
      verdict = take(v, data[i], known_role(v));
      continue;
    }
    /* A ninth byte proves the oldest to be data, as at most a checksum and the trailer, 8 bytes,
       can follow the last data byte. */
    if (v->window_fill == 8) (void)take(v, window_pop(v), DATA);
    v->window[(v->window_at + v->window_fill++) & 7u] = data[i];
    /* Stops after one block's checksum, because its verdict is due and at_length is 0 again. With
       blocks of 4, byte 12 makes byte 4 data, and bytes 5 to 8 are then taken as the checksum. */
    while (v->window_fill != 0 && verdict == FWSEAL_MORE && checksum_next(v)) {
      verdict = take(v, window_pop(v), CHECKSUM);
    }
  }
  *used = i;
  return verdict;
}

fwseal_status fwseal_finish(fwseal_verifier* v) {
  fwseal_status verdict = FWSEAL_MORE;
  if (v->verdict != FWSEAL_MORE) return (fwseal_status)v->verdict;
  if (!v->length_known) {
    /* What is left: the trailer, after the checksum of a short last block. */
    unsigned keep = v->block_size != 0 && v->at_length != 0 ? 8u : 4u;
    /* In block mode the count must match exactly: 8 bytes after a short block, 4 after a full one.
       In whole mode, anything above 4 is the end of the image. */
    if (v->state != DATA || v->window_fill < keep ||
        (v->block_size != 0 && v->window_fill != keep)) {
      return conclude(v, FWSEAL_LENGTH_BAD);
    }
    while (v->window_fill > keep) (void)take(v, window_pop(v), DATA);
    while (v->window_fill > 4) verdict = take(v, window_pop(v), CHECKSUM);
    /* A good last block is not reported by itself: the caller sees only the file's verdict, with
       the block's position in block_index, block_offset and block_length. */
    if (verdict == FWSEAL_BLOCK_BAD) return verdict;
    while (v->window_fill != 0) (void)take(v, window_pop(v), TRAILER);
  }
  if (v->verdict != FWSEAL_MORE) return (fwseal_status)v->verdict;
  /* An incomplete trailer leaves the state at TRAILER: in whole mode, 7 bytes of a known 8 give
     four data bytes and three of the trailer. */
  if (v->state != DONE) return conclude(v, FWSEAL_LENGTH_BAD);
  /* The field now holds the trailer, whose four bytes replaced the last block's checksum. */
  if (final_value(v, v->image_value) != v->field) return conclude(v, FWSEAL_TRAILER_BAD);
  return conclude(v, FWSEAL_FILE_OK);
}
