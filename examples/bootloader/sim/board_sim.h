/* The simulated board that boot.c runs on in sim/power_test.c: a flash where
 * an erase sets 0xFF and a write only clears bits, which loses power before a
 * chosen operation; a UART whose far end is a host that answers each NEXT
 * from an upgrade file; and a jump that is only recorded. */
#ifndef BOARD_SIM_H
#define BOARD_SIM_H

#include <stdint.h>

#include "board.h"

enum sim_end { SIM_CUT = 1, SIM_JUMPED, SIM_IDLE, SIM_BROKE };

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

/* One power-up from reset, to its jump, its cut, or its wait for ever. */
enum sim_end sim_run(const sim_config* config);
int boot_main(void);

#endif
