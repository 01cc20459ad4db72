// SPDX-License-Identifier: Apache-2.0
/* The simulated board that boot.c runs on in sim/power_test.c: a flash where
 * an erase sets 0xFF and a write only clears bits, which loses power before a
 * chosen operation; a UART whose far end is a host that answers each NEXT
 * from an upgrade file; and a jump that is only recorded. */
#ifndef BOARD_SIM_H
#define BOARD_SIM_H

#include <stdint.h>

#include "board.h"

enum sim_end { SIM_CUT = 1, SIM_JUMPED, SIM_IDLE, SIM_BROKE, SIM_LATE };

/* A line that says what it likes: the next byte and the tick (from reset) at
 * which it arrives, or -1 when it says no more. */
typedef int (*sim_line_fn)(void* context, uint32_t* arrival);

typedef struct {
  long cut_at; /* the operation the power goes before, or -1 */
  /* The upgrade the host asks for after the first WAIT, if file is set. */
  const uint8_t* file;
  uint32_t file_length, block_size;
  /* A flash fault: right after operation fault_op, the byte at fault_address
   * is XORed with fault_mask (a write that did not take, or a bit that went). */
  long fault_op;
  uint32_t fault_address;
  uint8_t fault_mask;
  /* 1 + the operation that the power goes inside (0: none): an erase leaves
   * some words erased and the others old or random, a write clears only some
   * of its bits. tear_seed picks which. */
  long tear_at;
  uint32_t tear_seed;
  /* 1 + the operation that reports a failure and does nothing (0: none). */
  long fail_at;
  /* The fault above happens at the first wait for a byte instead (the
   * moment a host has to ask for an upgrade), if set. */
  int fault_when_waiting;
  /* Bytes from the line besides the host's answers, if set. */
  sim_line_fn line;
  void* line_context;
  /* Ticks from reset after which a run that has not jumped ends as SIM_LATE
   * (0: a minute of quiet without a jump is SIM_IDLE). */
  uint32_t deadline;
} sim_config;

typedef struct {
  char kind; /* 'E' erase or 'W' write */
  uint32_t address;
} sim_op;

/* What the last run did. */
extern long sim_ops;
extern sim_op* sim_log; /* sim_ops entries */
extern uint32_t sim_jump;
extern char sim_reply[80];     /* its last INSTALLED or REJECTED line */
extern const char* sim_broken; /* why the run broke a rule, if it did */
extern int sim_trailer_sent;   /* the host sent the frame with the file's end */

/* CRC-32 as the format has it, for the board's far end and the test alike. */
uint32_t sim_crc32(const uint8_t* data, uint32_t length);
void sim_put32(uint8_t* p, uint32_t value); /* little-endian */

/* The simulator's own reading of the newest record (6 words), and of a
 * vector table. */
int sim_record(uint32_t* r);
int sim_can_boot(const uint8_t* image, uint32_t length);
/* Whether a valid record on either page (INSTALLED only, if asked) describes
 * the image at base, by its CRC-32, and that image can boot. */
int sim_record_of(uint32_t base, int installed_only);
extern uint32_t sim_now;  /* ticks since reset */
extern int sim_installed; /* the run said INSTALLED */

/* One power-up from reset, to its jump, its cut, or its wait for ever. */
enum sim_end sim_run(const sim_config* config);
int boot_main(void);

#endif
