/* SPDX-License-Identifier: Apache-2.0 */
/* The board, simulated on the host: see board_sim.h. */
#include "board_sim.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fwseal_upgrade.h"

static uint32_t flash_words[FLASH_SIZE / 4]; /* aligned, as the metadata records are read */
uint8_t* sim_flash = (uint8_t*)flash_words;

long sim_ops;
static sim_op log_entries[1u << 17];
sim_op* sim_log = log_entries;
uint32_t sim_jump;
char sim_reply[80];
const char* sim_broken;

static const sim_config* config;
static jmp_buf power;
uint32_t sim_now;
int sim_installed;
static uint32_t idle;
static int line_byte = -1, faulted;
static uint32_t line_arrival, tear_state;
static uint8_t input[16 + 8 + 4096];
static uint32_t input_at, input_fill;
static char line[80];
static size_t line_fill;
static int asked;
int sim_trailer_sent;
static int staged = -1; /* a verified image recorded in staging; -1: not judged since it changed */

static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* A word of flash as the CPU reads and writes it: in the host's byte order,
 * as boot.c reads its records. Images and files are little-endian bytes. */
static uint32_t word_at(const uint8_t* p) {
  uint32_t value;
  memcpy(&value, p, 4);
  return value;
}

static void put_word(uint8_t* p, uint32_t value) {
  memcpy(p, &value, 4);
}

void sim_put32(uint8_t* p, uint32_t value) {
  int i;
  for (i = 0; i < 4; i++) p[i] = (uint8_t)(value >> (8 * i));
}

uint32_t sim_crc32(const uint8_t* data, uint32_t length) {
  uint32_t crc = 0xFFFFFFFFu, i;
  int k;
  for (i = 0; i < length; i++) {
    crc ^= data[i];
    for (k = 0; k < 8; k++) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

/* The simulator's own reading of the records and vector table, to judge
 * every write to the application slot. */
static int record_at(uint32_t page, uint32_t* r) {
  int i;
  for (i = 0; i < 6; i++) r[i] = word_at(sim_flash + META_BASE + page * FLASH_PAGE_SIZE + 4u * i);
  return r[0] == 0x4C415346u && r[5] == ~(r[0] + r[1] + r[2] + r[3] + r[4]) && r[3] <= SLOT_SIZE;
}

static uint32_t tear_random(void) {
  tear_state = tear_state * 1103515245u + 12345u;
  return tear_state >> 8;
}

int sim_record(uint32_t* r) {
  uint32_t b[6];
  int has_a = record_at(0, r), has_b = record_at(1, b);
  /* Page 1 wins on the signed difference, so sequence 1 counts as newer than 0xFFFFFFFF
     (difference 2). When neither page is valid, r holds no usable record. */
  if (has_b && (!has_a || (int32_t)(b[1] - r[1]) > 0)) memcpy(r, b, sizeof b);
  return has_a || has_b;
}

int sim_can_boot(const uint8_t* image, uint32_t length);

int sim_record_of(uint32_t base, int installed_only) {
  uint32_t r[6], page;
  for (page = 0; page < 2; page++) {
    if (record_at(page, r) && (r[2] == 1 || (r[2] == 2 && !installed_only)) &&
        sim_crc32(sim_flash + base, r[3]) == r[4] && sim_can_boot(sim_flash + base, r[3])) {
      return 1;
    }
  }
  return 0;
}

int sim_can_boot(const uint8_t* image, uint32_t length) {
  const uint32_t sp = le32(image), pc = le32(image + 4);
  return length >= 8 && sp > RAM_BASE && sp <= RAM_BASE + RAM_SIZE && sp % 4 == 0 && pc % 2 == 1 &&
         pc - 1 >= APP_BASE && pc - 1 < APP_BASE + length;
}

static void flash_done(void);

/* 0 to go on with the operation, or -1 when it reports a failure instead. */
static int flash_op(char kind, uint32_t address, uint32_t value) {
  if (sim_ops == config->cut_at) longjmp(power, SIM_CUT);
  if (address % 4 != 0 || address >= FLASH_SIZE) {
    sim_broken = "an operation outside the flash or unaligned";
    longjmp(power, SIM_BROKE);
  }
  /* The installed image changes only once a verified image that can boot is
   * recorded in staging, and in an upgrade only after its trailer came. */
  if (address >= APP_BASE && address < APP_BASE + SLOT_SIZE && staged < 0) {
    staged = sim_record_of(STAGING_BASE, 0);
  }
  if (address >= STAGING_BASE) staged = -1;
  if (address >= APP_BASE && address < APP_BASE + SLOT_SIZE &&
      (!staged || (asked && !sim_trailer_sent))) {
    sim_broken = "a write to the application slot before a verified image was staged";
    longjmp(power, SIM_BROKE);
  }
  if (sim_ops < (long)(sizeof log_entries / sizeof log_entries[0])) {
    sim_log[sim_ops].kind = kind;
    sim_log[sim_ops].address = address;
  }
  if (sim_ops + 1 == config->tear_at) {
    uint32_t i;
    tear_state = config->tear_seed;
    if (kind == 'E') {
      for (i = 0; i < FLASH_PAGE_SIZE; i += 4) {
        const uint32_t what = tear_random() % 3;
        if (what == 0) memset(sim_flash + address + i, 0xFF, 4);
        if (what == 1) put_word(sim_flash + address + i, tear_random());
      }
    } else {
      const uint32_t cleared = ~value & tear_random(); /* some of the bits to clear */
      put_word(sim_flash + address, word_at(sim_flash + address) & ~cleared);
    }
    longjmp(power, SIM_CUT);
  }
  if (sim_ops + 1 == config->fail_at) {
    flash_done();
    return -1;
  }
  return 0;
}

static void flash_done(void) {
  if (sim_ops == config->fault_op && !config->fault_when_waiting) {
    sim_flash[config->fault_address] ^= config->fault_mask;
  }
  sim_ops++;
}

/* The status is what the flash holds afterwards, read back, as on the board. */
int flash_erase_page(uint32_t address) {
  uint32_t i;
  if (address % FLASH_PAGE_SIZE != 0) {
    sim_broken = "an erase not at a page";
    longjmp(power, SIM_BROKE);
  }
  if (flash_op('E', address, 0) != 0) return -1;
  memset(sim_flash + address, 0xFF, FLASH_PAGE_SIZE);
  flash_done();
  for (i = 0; i < FLASH_PAGE_SIZE; i++) {
    if (sim_flash[address + i] != 0xFF) return -1;
  }
  return 0;
}

int flash_write_word(uint32_t address, uint32_t value) {
  if (flash_op('W', address, value) != 0) return -1;
  put_word(sim_flash + address, word_at(sim_flash + address) & value);
  flash_done();
  return word_at(sim_flash + address) == value ? 0 : -1;
}

/* The host: 'U' and the header after the first WAIT, then each frame asked for. */
static void host_hears(const char* text) {
  const sim_config* c = config;
  if (strcmp(text, FWSEAL_UP_WAIT) == 0 && c->file && !asked) {
    fwseal_up_header h;
    h.method = 1; /* crc32, little-endian: the files the tests make */
    h.order = 0;
    h.block_size = c->block_size;
    h.file_length = c->file_length;
    asked = 1;
    input[0] = FWSEAL_UP_REQUEST;
    fwseal_up_put_header(input + 1, &h);
    input_at = 0;
    input_fill = 1 + FWSEAL_UP_HEADER_SIZE;
  } else if (strncmp(text, FWSEAL_UP_NEXT " ", 5) == 0 && c->file) {
    unsigned long offset, length;
    if (sscanf(text + 5, "%lu %lu", &offset, &length) != 2 || length > 4096 ||
        offset + length > c->file_length) {
      if (c->line) return; /* a request that came from the line's bytes: not the host's to answer */
      sim_broken = "a NEXT that no file answers";
      longjmp(power, SIM_BROKE);
    }
    fwseal_up_put_frame_head(input, (uint32_t)offset, (uint16_t)length);
    memcpy(input + FWSEAL_UP_FRAME_HEAD, c->file + offset, length);
    sim_put32(input + FWSEAL_UP_FRAME_HEAD + length,
              sim_crc32(input, FWSEAL_UP_FRAME_HEAD + (uint32_t)length));
    input_at = 0;
    input_fill = FWSEAL_UP_FRAME_HEAD + (uint32_t)length + FWSEAL_UP_FRAME_TAIL;
    if (offset + length == c->file_length) sim_trailer_sent = 1;
  } else if (strncmp(text, FWSEAL_UP_INSTALLED, 9) == 0 ||
             strncmp(text, FWSEAL_UP_REJECTED, 8) == 0) {
    snprintf(sim_reply, sizeof sim_reply, "%s", text);
  }
  if (strncmp(text, FWSEAL_UP_INSTALLED " ", 10) == 0) {
    /* Only for the image that verified, as the slot holds it and its record says. */
    unsigned long length, crc;
    uint32_t r[6];
    sim_installed = 1;
    if (sscanf(text + 10, "%lu %lx", &length, &crc) != 2 || length > SLOT_SIZE ||
        sim_crc32(sim_flash + APP_BASE, (uint32_t)length) != crc || !sim_record(r) || r[2] != 1 ||
        r[3] != length || r[4] != crc ||
        (c->file && sim_crc32(sim_flash + STAGING_BASE, r[3]) != crc)) {
      sim_broken = "INSTALLED for an image that the slot and its record do not hold";
      longjmp(power, SIM_BROKE);
    }
  }
}

void board_init(void) {}

void uart_put(uint8_t byte) {
  /* The host reacts inside this call, so its answer is already in input when the board next reads. */
  if (byte == '\n') {
    line[line_fill] = 0;
    line_fill = 0;
    host_hears(line);
  } else if (line_fill + 1 < sizeof line) {
    line[line_fill++] = (char)byte;
  }
}

void uart_print(const char* text) {
  while (*text) uart_put((uint8_t)*text++);
}

void uart_print_hex(uint32_t value) {
  char text[9];
  snprintf(text, sizeof text, "%08lx", (unsigned long)value);
  uart_print(text);
}

void uart_print_decimal(uint32_t value) {
  char text[11];
  snprintf(text, sizeof text, "%lu", (unsigned long)value);
  uart_print(text);
}

static void check_deadline(void) {
  if (config->deadline && sim_now > config->deadline) longjmp(power, SIM_LATE);
}

int uart_get(uint32_t ticks) {
  if (config->fault_when_waiting && !faulted) {
    faulted = 1;
    sim_flash[config->fault_address] ^= config->fault_mask;
  }
  if (input_at < input_fill) {
    idle = 0;
    return input[input_at++];
  }
  if (config->line && line_byte < 0) line_byte = config->line(config->line_context, &line_arrival);
  if (line_byte >= 0 && (ticks == UART_FOREVER || line_arrival - sim_now <= ticks ||
                         (int32_t)(line_arrival - sim_now) < 0)) {
    const int byte = line_byte;
    if ((int32_t)(line_arrival - sim_now) > 0) sim_now = line_arrival;
    line_byte = -1;
    idle = 0;
    check_deadline();
    return byte;
  }
  /* Waiting for ever, or a minute of WAIT lines without a jump: idle. */
  if (ticks == UART_FOREVER || (!config->deadline && (idle += ticks) > 60u * TICKS_PER_SECOND)) {
    longjmp(power, SIM_IDLE);
  }
  sim_now += ticks;
  check_deadline();
  return -1;
}

uint32_t timer_now(void) {
  ++sim_now;
  check_deadline();
  return sim_now;
}

/* Every jump must go into a whole image that its record describes. */
void jump_to(uint32_t base) {
  sim_jump = base;
  if (base != APP_BASE || !sim_record_of(APP_BASE, 0)) {
    sim_broken = "a jump into an image that is not whole";
    longjmp(power, SIM_BROKE);
  }
  longjmp(power, SIM_JUMPED);
}

enum sim_end sim_run(const sim_config* c) {
  int end;
  config = c;
  sim_ops = 0;
  sim_jump = 0;
  sim_reply[0] = 0;
  sim_broken = NULL;
  input_at = input_fill = 0;
  idle = 0;
  sim_now = 0;
  sim_installed = 0;
  line_byte = -1;
  faulted = 0;
  line_fill = 0;
  asked = sim_trailer_sent = 0;
  staged = -1;
  end = setjmp(power);
  if (end == 0) {
    (void)boot_main();
    end = SIM_BROKE;
    sim_broken = "main returned";
  }
  return (enum sim_end)end;
}
