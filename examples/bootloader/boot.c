/* A reference bootloader: receives an upgrade file over the UART, checks it
 * with device/fwseal_verify as it arrives, writes each verified block to the
 * staging slot, and installs the image only once the trailer verified. The
 * installed image is never written before then, so an interrupted, damaged,
 * cut or over-long upgrade leaves the device with the image it had.
 *
 * The flash map and the protocol are in README.md. */
#include <string.h>

#include "board.h"
#include "fwseal_verify.h"

/* The largest block this bootloader holds in RAM until its checksum
 * arrives; the file's header may ask for no more. */
#define MAX_BLOCK 4096u

/* ---- Which image is where: two metadata pages, the newer record counts ---- */

#define META_MAGIC 0x4C415346u /* "FSAL" */
enum { META_INSTALLED = 1, META_STAGED = 2 };

typedef struct {
  uint32_t magic;
  uint32_t sequence;
  uint32_t state;  /* META_INSTALLED: the app slot holds the image; META_STAGED: copy it there */
  uint32_t length; /* of the image */
  uint32_t crc;    /* CRC-32 of the image, as read back from flash */
  uint32_t check;  /* the other fields' sum, inverted: a torn write is no record */
} meta_record;

static uint32_t meta_check(const meta_record* r) {
  return ~(r->magic + r->sequence + r->state + r->length + r->crc);
}

static const meta_record* meta_page(int page) {
  return (const meta_record*)(META_BASE + (uint32_t)page * FLASH_PAGE_SIZE);
}

static int meta_valid(const meta_record* r) {
  return r->magic == META_MAGIC && r->check == meta_check(r) && r->length <= SLOT_SIZE;
}

/* The newest valid record, or NULL. */
static const meta_record* meta_current(void) {
  const meta_record *a = meta_page(0), *b = meta_page(1);
  if (!meta_valid(a)) return meta_valid(b) ? b : NULL;
  if (!meta_valid(b)) return a;
  return (int32_t)(b->sequence - a->sequence) > 0 ? b : a;
}

/* Writes the record over the older page, so that the newer one survives a
 * reset in the middle. */
static void meta_write(uint32_t state, uint32_t length, uint32_t crc) {
  const meta_record* current = meta_current();
  meta_record r;
  uint32_t i, page;
  r.magic = META_MAGIC;
  r.sequence = current ? current->sequence + 1u : 1u;
  r.state = state;
  r.length = length;
  r.crc = crc;
  r.check = meta_check(&r);
  page = current == meta_page(0) ? 1u : 0u;
  flash_erase_page(META_BASE + page * FLASH_PAGE_SIZE);
  for (i = 0; i < sizeof r / 4u; i++) {
    flash_write_word(META_BASE + page * FLASH_PAGE_SIZE + 4u * i, ((const uint32_t*)&r)[i]);
  }
}

/* ---- Flash, a word at a time ---- */

static uint32_t crc32_of(const uint8_t* data, uint32_t length) {
  uint32_t crc = 0xFFFFFFFFu, i;
  int k;
  for (i = 0; i < length; i++) {
    crc ^= data[i];
    for (k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

/* Image bytes into a slot, in order, erasing each page before its first word. */
typedef struct {
  uint32_t base, written, erased;
  uint8_t word[4];
  uint32_t fill;
} slot_writer;

static void slot_begin(slot_writer* w, uint32_t base) {
  memset(w, 0, sizeof *w);
  w->base = base;
}

static void slot_flush_word(slot_writer* w) {
  uint32_t address = w->base + w->written - w->fill, value;
  if (w->fill == 0) return;
  while (w->fill < 4) w->word[w->fill++] = 0xFF;
  if (address >= w->erased) {
    flash_erase_page(address - address % FLASH_PAGE_SIZE);
    w->erased = address - address % FLASH_PAGE_SIZE + FLASH_PAGE_SIZE;
  }
  memcpy(&value, w->word, 4);
  flash_write_word(address, value);
  w->fill = 0;
}

/* 0, or -1 if the slot is full: an image never runs into what follows it. */
static int slot_write(slot_writer* w, const uint8_t* data, uint32_t length) {
  if (length > SLOT_SIZE - w->written) return -1;
  while (length--) {
    w->word[w->fill++] = *data++;
    w->written++;
    if (w->fill == 4) slot_flush_word(w);
  }
  return 0;
}

static void copy_slot(uint32_t from, uint32_t to, uint32_t length) {
  slot_writer w;
  slot_begin(&w, to);
  (void)slot_write(&w, (const uint8_t*)from, length); /* length <= SLOT_SIZE, from the record */
  slot_flush_word(&w);
}

/* ---- Receiving an upgrade ---- */

#define SPINS_PER_BYTE 20000000u /* a stream silent this long has stopped */

static uint32_t read_u32(void) {
  uint32_t value = 0;
  int i, c;
  for (i = 0; i < 4; i++) {
    c = uart_get(SPINS_PER_BYTE);
    if (c < 0) return 0;
    value |= (uint32_t)c << (8 * i);
  }
  return value;
}

static const char* status_text(fwseal_status s) {
  switch (s) {
    case FWSEAL_BLOCK_BAD:
      return "block checksum";
    case FWSEAL_TRAILER_BAD:
      return "trailer";
    case FWSEAL_LENGTH_BAD:
      return "length";
    default:
      return "stream";
  }
}

/* What is left of a refused stream is read and dropped, until the line is
 * quiet, so that none of it is taken for a command. */
static void drain(void) {
  while (uart_get(2000000u) >= 0) {
  }
}

static uint32_t verifier_ticks; /* time spent in the verifier, for the README's figures */

static fwseal_status timed_feed(fwseal_verifier* v, const uint8_t* data, size_t size,
                                size_t* used) {
  uint32_t start = timer_now();
  fwseal_status s = fwseal_feed(v, data, size, used);
  verifier_ticks += timer_now() - start;
  return s;
}

/* The header: "FWSL", method (0 sum32, 1 crc32), order (0 little, 1 big),
 * two bytes of zero, block size and file length, little-endian. Then the file. */
static void receive_upgrade(void) {
  static uint8_t pending[MAX_BLOCK + 8]; /* the current block and its checksum */
  uint8_t piece[64];
  uint32_t pending_fill = 0, received = 0, image_length = 0;
  fwseal_params params;
  fwseal_verifier v;
  fwseal_status s = FWSEAL_MORE;
  slot_writer staging;
  int c = 0, i;
  const char* magic = "FWSL";

  for (i = 0; i < 4; i++) {
    if (uart_get(SPINS_PER_BYTE) != magic[i]) {
      uart_print("REJECTED header\n");
      return;
    }
  }
  params.method = uart_get(SPINS_PER_BYTE) == 1 ? FWSEAL_CRC32 : FWSEAL_SUM32;
  params.order = uart_get(SPINS_PER_BYTE) == 1 ? FWSEAL_BIG : FWSEAL_LITTLE;
  (void)uart_get(SPINS_PER_BYTE);
  (void)uart_get(SPINS_PER_BYTE);
  params.block_size = read_u32();
  params.total_length = read_u32();
  params.length_known = 1;
  if (params.block_size > MAX_BLOCK || params.total_length < 4 ||
      params.total_length - 4 > SLOT_SIZE + SLOT_SIZE / 8) {
    uart_print("REJECTED parameters\n");
    return;
  }
  fwseal_begin(&v, &params);
  slot_begin(&staging, STAGING_BASE);
  verifier_ticks = 0;
  uart_print("READY\n");

  while (received < params.total_length && s == FWSEAL_MORE) {
    /* A piece as the UART gives it: what has arrived, up to 64 bytes. */
    size_t n = 0, at = 0;
    c = uart_get(SPINS_PER_BYTE);
    if (c < 0) break;
    piece[n++] = (uint8_t)c;
    while (n < sizeof piece && received + n < params.total_length && (c = uart_get(50)) >= 0) {
      piece[n++] = (uint8_t)c;
    }
    received += (uint32_t)n;
    while (at < n) {
      size_t used;
      s = timed_feed(&v, piece + at, n - at, &used);
      if (params.block_size == 0) {
        /* Whole mode: nothing can be checked before the trailer, so staging
         * takes the bytes as they come (never the trailer: it stays in
         * pending), and only the trailer's verdict installs them. */
        uint32_t k;
        for (k = 0; k < used; k++) {
          if (pending_fill == 4) {
            if (slot_write(&staging, pending, 1) != 0) {
              s = FWSEAL_LENGTH_BAD;
              break;
            }
            memmove(pending, pending + 1, 3);
            pending_fill = 3;
            image_length++;
          }
          pending[pending_fill++] = piece[at + k];
        }
      } else {
        if (pending_fill + used > sizeof pending) {
          s = FWSEAL_LENGTH_BAD;
          break;
        }
        memcpy(pending + pending_fill, piece + at, used);
        pending_fill += (uint32_t)used;
      }
      at += used;
      if (s == FWSEAL_BLOCK_OK) {
        /* Verified: its bytes go to flash now, and only now. */
        if (slot_write(&staging, pending, v.block_length) != 0) {
          s = FWSEAL_LENGTH_BAD;
          break;
        }
        image_length += v.block_length;
        pending_fill -= v.block_length + 4u;
        memmove(pending, pending + v.block_length + 4u, pending_fill);
        s = FWSEAL_MORE;
      } else if (s != FWSEAL_MORE) {
        break;
      }
    }
    if (s != FWSEAL_MORE) break;
  }
  if (s == FWSEAL_MORE && received == params.total_length) s = fwseal_finish(&v);
  if (s != FWSEAL_FILE_OK) {
    drain();
    uart_print("REJECTED ");
    uart_print(received < params.total_length && s == FWSEAL_MORE ? "stream" : status_text(s));
    uart_print("\n");
    return;
  }
  slot_flush_word(&staging);
  {
    const uint32_t crc = crc32_of((const uint8_t*)STAGING_BASE, image_length);
    meta_write(META_STAGED, image_length, crc);
    copy_slot(STAGING_BASE, APP_BASE, image_length);
    meta_write(META_INSTALLED, image_length, crc);
    uart_print("INSTALLED ");
    uart_print_decimal(image_length);
    uart_print(" ");
    uart_print_hex(crc);
    uart_print(" ticks ");
    uart_print_decimal(verifier_ticks);
    uart_print("\n");
  }
}

/* ---- Boot ---- */

static void jump_to(uint32_t base) {
  const uint32_t sp = ((const uint32_t*)base)[0], pc = ((const uint32_t*)base)[1];
  __asm volatile("msr msp, %0\n\tbx %1" : : "r"(sp), "r"(pc));
}

/* The installed image, if it is whole: a copy left half-done is finished. */
static const meta_record* installed_image(void) {
  const meta_record* m = meta_current();
  if (m && m->state == META_STAGED && crc32_of((const uint8_t*)STAGING_BASE, m->length) == m->crc) {
    copy_slot(STAGING_BASE, APP_BASE, m->length);
    meta_write(META_INSTALLED, m->length, m->crc);
    m = meta_current();
  }
  if (m && m->state == META_INSTALLED && m->length >= 8 &&
      crc32_of((const uint8_t*)APP_BASE, m->length) == m->crc) {
    return m;
  }
  return NULL;
}

int main(void) {
  board_init();
  uart_print("fwSeal bootloader\n");
  for (;;) {
    const meta_record* image = installed_image();
    int c;
    uart_print("WAIT\n");
    /* A moment for the host to ask for an upgrade; without an image, for ever.
     * Bytes left over from a stream cut by a reset are not a request. */
    {
      int junk = 0;
      do {
        c = uart_get(image ? 20000000u : 0xFFFFFFFFu);
      } while (c >= 0 && c != 'U' && ++junk < 65536);
    }
    if (c == 'U') {
      receive_upgrade();
      continue;
    }
    if (image) {
      uart_print("BOOT ");
      uart_print_decimal(image->length);
      uart_print(" ");
      uart_print_hex(image->crc);
      uart_print("\n");
      jump_to(APP_BASE);
    }
  }
}
