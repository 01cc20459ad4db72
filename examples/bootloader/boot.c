/* SPDX-License-Identifier: Apache-2.0 */
/* A reference bootloader: receives an upgrade file over the UART in chunks it
 * asks for, checks it with device/fwseal_verify as it arrives, writes each
 * verified block to the staging slot and reads it back, and installs the
 * image only once the trailer verified and its vector table can boot. The
 * installed image is never written before then, so an interrupted, damaged,
 * cut or over-long upgrade leaves the device with the image it had.
 *
 * The flash map and the protocol are in README.md. */
#include <string.h>

#include "board.h"
#include "fwseal_upgrade.h"
#include "fwseal_verify.h"

/* The largest block this bootloader holds in RAM until its checksum
 * arrives; the file's header may ask for no more. */
#define MAX_BLOCK 4096u
/* The largest chunk of the file one NEXT asks for. */
#define CHUNK 1024u
#define TRIES 3 /* of a flash operation */

#define SECONDS(s) ((uint32_t)((s) * (double)TICKS_PER_SECOND))
#define MILLISECONDS(ms) SECONDS((ms) / 1000.0)
#define WAIT_FOR_REQUEST MILLISECONDS(FWSEAL_UP_WAIT_MS)
#define BYTE_TIME_OUT MILLISECONDS(FWSEAL_UP_HEADER_BYTE_MS) /* inside the header */
#define FIRST_FRAME_BYTE MILLISECONDS(FWSEAL_UP_FIRST_FRAME_BYTE_MS)
/* Inside a frame the host writes without a pause, so a lost byte is told
 * in 50 ms and a failed try costs about one chunk's line time. */
#define FRAME_BYTE_TIME_OUT MILLISECONDS(FWSEAL_UP_FRAME_BYTE_MS)
/* After a failed try the rest of its frame is dropped until the line has
 * been quiet for as long as a frame may pause: a shorter quiet ends inside
 * a frame that pauses, and its rest spoils the next try too. */
#define RETRY_QUIET FRAME_BYTE_TIME_OUT
#define QUIET SECONDS(0.2)
/* What is left of a refused stream is dropped for at most this long. */
#define DRAIN_LIMIT SECONDS(1)
/* An upgrade that verifies no header or chunk for this long is refused:
 * noise on the line never passes a frame's CRC, so it cannot keep the board
 * here, and a failed try's rest is dropped within this time too. */
#define STALL MILLISECONDS(FWSEAL_UP_STALL_MS)
/* A board with an image takes requests only this long after a reset, and
 * boots once the upgrade under way ends: within BOOT_BOUND + STALL +
 * DRAIN_LIMIT and its checks (under 10 s) of a reset, whatever the line
 * does, unless an upgrade is making progress. */
#define BOOT_BOUND SECONDS(5)

#define le32 fwseal_up_get32

static uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint32_t length) {
  uint32_t i;
  int k;
  for (i = 0; i < length; i++) {
    crc ^= data[i];
    for (k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

static uint32_t crc32_of(const uint8_t* data, uint32_t length) {
  return ~crc32_update(0xFFFFFFFFu, data, length);
}

/* An image that would run from the application slot: its stack pointer in
 * RAM and aligned, its reset handler a Thumb address inside the image. */
static int can_boot(const uint8_t* table, uint32_t length) {
  uint32_t sp, pc;
  if (length < 8) return 0;
  sp = le32(table);
  pc = le32(table + 4);
  return sp > RAM_BASE && sp <= RAM_BASE + RAM_SIZE && sp % 4u == 0 && (pc & 1u) &&
         pc - 1u >= APP_BASE && pc - 1u < APP_BASE + length;
}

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
  return (const meta_record*)FLASH_AT(META_BASE + (uint32_t)page * FLASH_PAGE_SIZE);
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

/* The record on the other page, if it is valid. */
static const meta_record* meta_other(const meta_record* r) {
  const meta_record* other = r == meta_page(0) ? meta_page(1) : meta_page(0);
  return r && meta_valid(other) ? other : NULL;
}

/* Writes a record newer than both pages over the page that does not hold
 * `keep` (the record the board relies on now), so that `keep` survives a
 * reset in the middle. The record as read back from flash, which must also be
 * the newest one; or NULL. */
static const meta_record* meta_write(const meta_record* keep, uint32_t state, uint32_t length,
                                     uint32_t crc) {
  const meta_record* current = meta_current();
  const meta_record* target;
  meta_record r;
  uint32_t i, page;
  r.magic = META_MAGIC;
  r.sequence = current ? current->sequence + 1u : 1u; /* current is the newer of the two */
  r.state = state;
  r.length = length;
  r.crc = crc;
  r.check = meta_check(&r);
  page = (keep ? keep : current) == meta_page(0) ? 1u : 0u;
  target = meta_page((int)page);
  if (flash_erase_page(META_BASE + page * FLASH_PAGE_SIZE) != 0) return NULL;
  for (i = 0; i < sizeof r / 4u; i++) {
    if (flash_write_word(META_BASE + page * FLASH_PAGE_SIZE + 4u * i, ((const uint32_t*)&r)[i]) !=
        0) {
      return NULL;
    }
  }
  return memcmp(target, &r, sizeof r) == 0 && meta_current() == target ? target : NULL;
}

/* ---- Flash, a word at a time ---- */

/* Image bytes into a slot, in order, erasing each page before its first word;
 * every word is read back, and one that did not take fails the writer. */
typedef struct {
  uint32_t base, written, erased;
  uint8_t word[4];
  uint32_t fill;
  int failed;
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
    if (flash_erase_page(address - address % FLASH_PAGE_SIZE) != 0) w->failed = 1;
    w->erased = address - address % FLASH_PAGE_SIZE + FLASH_PAGE_SIZE;
  }
  memcpy(&value, w->word, 4);
  if (flash_write_word(address, value) != 0) w->failed = 1;
  if (memcmp(FLASH_AT(address), w->word, 4) != 0) w->failed = 1;
  w->fill = 0;
}

/* 0, or -1 if a word did not take or the slot is full: an image never runs
 * into what follows it. */
static int slot_write(slot_writer* w, const uint8_t* data, uint32_t length) {
  if (length > SLOT_SIZE - w->written) return -1;
  while (length--) {
    w->word[w->fill++] = *data++;
    w->written++;
    if (w->fill == 4) slot_flush_word(w);
  }
  return w->failed ? -1 : 0;
}

/* Whether the slot at base holds the image that the record describes, read
 * from flash: its CRC-32, and a vector table that can boot. */
static int slot_holds(uint32_t base, const meta_record* m) {
  return m && m->length <= SLOT_SIZE && crc32_of(FLASH_AT(base), m->length) == m->crc &&
         can_boot(FLASH_AT(base), m->length);
}

/* Staging into the application slot; 1 if the slot then holds the record's
 * image, read back. A copy that did not take is tried again. */
static int install_copy(const meta_record* m) {
  int tries;
  for (tries = 0; tries < TRIES; tries++) {
    slot_writer w;
    slot_begin(&w, APP_BASE);
    (void)slot_write(&w, FLASH_AT(STAGING_BASE), m->length); /* length <= SLOT_SIZE */
    slot_flush_word(&w);
    if (!w.failed && slot_holds(APP_BASE, m)) return 1;
  }
  return 0;
}

/* ---- Receiving an upgrade ---- */

/* What is left of a refused stream or a failed try is read and dropped, until
 * the line is quiet, so that none of it is taken for a command or a frame. */
static void drain_for(uint32_t quiet) {
  const uint32_t start = timer_now();
  while (uart_get(quiet) >= 0 && timer_now() - start < DRAIN_LIMIT) {
  }
}

static void refuse(const char* reason) {
  drain_for(QUIET);
  uart_print(FWSEAL_UP_REJECTED " ");
  uart_print(reason);
  if (strcmp(reason, FWSEAL_UP_REASON_PARAMETERS) == 0) {
    /* What this board takes, so that the host can say what did not fit. */
    uart_print(" ");
    uart_print_decimal(SLOT_SIZE);
    uart_print(" ");
    uart_print_decimal(MAX_BLOCK);
  }
  uart_print("\n");
}

static uint32_t verifier_ticks; /* time spent in the verifier, for the README's figures */

static fwseal_status timed_feed(fwseal_verifier* v, const uint8_t* data, size_t size,
                                size_t* used) {
  uint32_t start = timer_now();
  fwseal_status s = fwseal_feed(v, data, size, used);
  verifier_ticks += timer_now() - start;
  return s;
}

/* The image length that gives a file of `total` bytes with this block size,
 * or -1 if none of at most the slot size (or none that holds a vector
 * table) does. Both are bounded before any arithmetic uses them. */
static int32_t image_length_of(uint32_t block, uint32_t total) {
  uint32_t n, blocks;
  if (block > MAX_BLOCK || total < 12 || total > 2u * SLOT_SIZE + 4u) return -1;
  blocks = block ? (total - 4u + block + 3u) / (block + 4u) : 0;
  n = total - 4u - 4u * blocks;
  if (n < 8 || n > SLOT_SIZE || (block && (n + block - 1u) / block != blocks)) return -1;
  return (int32_t)n;
}

/* When the upgrade under way last made progress: its request, its header, or
 * a chunk that verified. */
static uint32_t progress_at;

/* A byte of the upgrade within `ticks`, or -1; none once it has stalled. */
static int upgrade_get(uint32_t ticks) {
  const uint32_t waited = timer_now() - progress_at;
  if (waited >= STALL) return -1;
  return uart_get(ticks < STALL - waited ? ticks : STALL - waited);
}

/* The header, its fields strict (fwseal_up_get_header). 0, or -1 for a bad
 * or timed-out header. */
static int receive_header(fwseal_params* p) {
  uint8_t h[FWSEAL_UP_HEADER_SIZE];
  fwseal_up_header fields;
  int i, c;
  progress_at = timer_now();
  do c = upgrade_get(BYTE_TIME_OUT);
  while (c == FWSEAL_UP_REQUEST); /* a request sent more than once */
  for (i = 0; i < FWSEAL_UP_HEADER_SIZE; i++) {
    if (i > 0) c = upgrade_get(BYTE_TIME_OUT);
    if (c < 0) return -1;
    h[i] = (uint8_t)c;
  }
  if (fwseal_up_get_header(h, &fields) != 0) return -1;
  p->method = fields.method ? FWSEAL_CRC32 : FWSEAL_SUM32;
  p->order = fields.order ? FWSEAL_BIG : FWSEAL_LITTLE;
  p->block_size = fields.block_size;
  p->total_length = fields.file_length;
  p->length_known = 1;
  return 0;
}

static uint8_t chunk[CHUNK];

/* One frame, the one asked for: 1, or 0 for a failed try (a time-out, other
 * offset or length, a bad CRC). */
static int receive_frame(uint32_t offset, uint32_t length) {
  uint8_t head[FWSEAL_UP_FRAME_HEAD], tail[FWSEAL_UP_FRAME_TAIL];
  uint32_t i;
  int c;
  for (i = 0; i < FWSEAL_UP_FRAME_HEAD; i++) {
    if ((c = upgrade_get(i == 0 ? FIRST_FRAME_BYTE : FRAME_BYTE_TIME_OUT)) < 0) return 0;
    head[i] = (uint8_t)c;
  }
  if (le32(head) != offset || (uint32_t)(head[4] | head[5] << 8) != length) return 0;
  for (i = 0; i < length + FWSEAL_UP_FRAME_TAIL; i++) {
    if ((c = upgrade_get(FRAME_BYTE_TIME_OUT)) < 0) return 0;
    if (i < length) {
      chunk[i] = (uint8_t)c;
    } else {
      tail[i - length] = (uint8_t)c;
    }
  }
  return le32(tail) ==
         ~crc32_update(crc32_update(0xFFFFFFFFu, head, FWSEAL_UP_FRAME_HEAD), chunk, length);
}

/* Verified image bytes into staging: their CRC-32 is kept, to be compared with
 * staging's as read back, and the vector table is judged as soon as it is
 * there. NULL, or the reason for a refusal. */
typedef struct {
  slot_writer w;
  uint32_t length, crc;
  uint8_t table[8];
} stager;

static const char* stage(stager* s, const uint8_t* data, uint32_t length) {
  const uint32_t before = s->w.written;
  uint32_t i;
  for (i = 0; i < length && before + i < 8u; i++) s->table[before + i] = data[i];
  if (slot_write(&s->w, data, length) != 0)
    return before + length > s->length ? FWSEAL_UP_REASON_LENGTH : FWSEAL_UP_REASON_FLASH;
  s->crc = crc32_update(s->crc, data, length);
  if (before < 8 && s->w.written >= 8 && !can_boot(s->table, s->length))
    return FWSEAL_UP_REASON_IMAGE;
  return NULL;
}

static const char* status_text(fwseal_status s) {
  switch (s) {
    case FWSEAL_BLOCK_BAD:
      return FWSEAL_UP_REASON_BLOCK;
    case FWSEAL_TRAILER_BAD:
      return FWSEAL_UP_REASON_TRAILER;
    default:
      return FWSEAL_UP_REASON_LENGTH;
  }
}

/* An upgrade while it arrives: what the header asked for, the verifier, and
 * the bytes going to staging. */
typedef struct {
  fwseal_params params;
  fwseal_verifier v;
  stager st;
  uint32_t pending_fill;
} upgrade;

static uint8_t pending[MAX_BLOCK + 8]; /* the current block and its checksum */

/* The header and what it asks for: NULL once the board said READY, or the
 * reason for a refusal. */
static const char* take_header(upgrade* u) {
  int32_t image_length;
  if (receive_header(&u->params) != 0) return FWSEAL_UP_REASON_HEADER;
  image_length = image_length_of(u->params.block_size, u->params.total_length);
  if (u->params.block_size > MAX_BLOCK || image_length < 0) return FWSEAL_UP_REASON_PARAMETERS;
  fwseal_begin(&u->v, &u->params);
  memset(&u->st, 0, sizeof u->st);
  slot_begin(&u->st.w, STAGING_BASE);
  u->st.length = (uint32_t)image_length;
  u->st.crc = 0xFFFFFFFFu;
  u->pending_fill = 0;
  verifier_ticks = 0;
  progress_at = timer_now();
  uart_print(FWSEAL_UP_READY " ");
  uart_print_decimal(CHUNK);
  uart_print("\n");
  return NULL;
}

/* The chunk at offset into `chunk`, asked for up to TRIES times: NULL, or
 * FWSEAL_UP_REASON_STREAM when every try failed or the upgrade stalled. */
static const char* fetch_chunk(uint32_t offset, uint32_t n) {
  int tries;
  for (tries = 0; tries < FWSEAL_UP_BOARD_TRIES; tries++) {
    uart_print(FWSEAL_UP_NEXT " ");
    uart_print_decimal(offset);
    uart_print(" ");
    uart_print_decimal(n);
    uart_print("\n");
    if (receive_frame(offset, n)) return NULL;
    if (tries + 1 < FWSEAL_UP_BOARD_TRIES) { /* the last is drained by the refusal */
      while (upgrade_get(RETRY_QUIET) >= 0) {
      }
    }
    if (timer_now() - progress_at >= STALL) break;
  }
  return FWSEAL_UP_REASON_STREAM;
}

/* A block whose checksum verified: its bytes go to flash now, and only now. */
static const char* stage_block(upgrade* u) {
  const uint32_t taken = u->v.block_length + 4u;
  const char* refusal = stage(&u->st, pending, u->v.block_length);
  u->pending_fill -= taken;
  memmove(pending, pending + taken, u->pending_fill);
  return refusal;
}

/* A received chunk through the verifier, each verified block into staging. */
static const char* verify_chunk(upgrade* u, uint32_t offset, uint32_t n) {
  const char* refusal = NULL;
  size_t at = 0;
  if (u->params.block_size == 0 && offset < u->st.length) {
    /* Whole mode: nothing can be checked before the trailer, so staging
     * takes the image's bytes as they come, and only the trailer's verdict
     * installs them. */
    refusal = stage(&u->st, chunk, u->st.length - offset < n ? u->st.length - offset : n);
  }
  while (at < n && !refusal) {
    size_t used;
    const fwseal_status s = timed_feed(&u->v, chunk + at, n - at, &used);
    if (u->params.block_size != 0) {
      memcpy(pending + u->pending_fill, chunk + at, used); /* the verifier stops at a block's end */
      u->pending_fill += (uint32_t)used;
    }
    at += used;
    if (s == FWSEAL_BLOCK_OK) {
      refusal = stage_block(u);
    } else if (s != FWSEAL_MORE) {
      refusal = status_text(s);
    }
  }
  return refusal;
}

/* The whole file, chunk by chunk as this side asks for it. */
static const char* receive_file(upgrade* u) {
  const uint32_t total = u->params.total_length;
  const char* refusal = NULL;
  uint32_t offset;
  for (offset = 0; offset < total && !refusal; offset += CHUNK) {
    const uint32_t n = total - offset < CHUNK ? total - offset : CHUNK;
    refusal = fetch_chunk(offset, n);
    if (!refusal) refusal = verify_chunk(u, offset, n);
    progress_at = timer_now();
  }
  return refusal;
}

/* The trailer's verdict, then staging as read back: its CRC-32 is the one of
 * the bytes that verified, and its vector table can boot. */
static const char* check_staged(upgrade* u) {
  const fwseal_status s = fwseal_finish(&u->v);
  if (s != FWSEAL_FILE_OK) return status_text(s);
  slot_flush_word(&u->st.w);
  if (u->st.w.failed || crc32_of(FLASH_AT(STAGING_BASE), u->st.length) != ~u->st.crc) {
    return FWSEAL_UP_REASON_FLASH;
  }
  return can_boot(FLASH_AT(STAGING_BASE), u->st.length) ? NULL : FWSEAL_UP_REASON_IMAGE;
}

/* The record that the board relies on now: it describes the image in the
 * slot, or the one in staging to copy there. Records are written over the
 * other page. */
static const meta_record* in_effect;

static int staging_holds(const meta_record* m) {
  return slot_holds(STAGING_BASE, m);
}

/* STAGED, the copy into the application slot, INSTALLED: each record read
 * back when written and again before the step that relies on it, and the
 * slot's CRC-32 read from flash against the one that verified. */
static const char* install(const stager* st) {
  const uint32_t length = st->length, crc = ~st->crc;
  const meta_record* staged = meta_write(in_effect, META_STAGED, length, crc);
  const meta_record* installed = NULL;
  int tries;
  /* Until the copy starts, the record in effect and its slot are untouched.
   * meta_write read the record back; it is read again after staging's check,
   * right before the copy relies on it. */
  if (!staged || !staging_holds(staged) || meta_current() != staged) return FWSEAL_UP_REASON_FLASH;
  in_effect = staged;
  if (!install_copy(staged))
    return FWSEAL_UP_REASON_FLASH; /* still STAGED: the next boot copies again */
  for (tries = 0; tries < TRIES && !installed; tries++) {
    installed = meta_write(staged, META_INSTALLED, length, crc);
  }
  if (!installed)
    return FWSEAL_UP_REASON_FLASH; /* STAGED, and the slot holds it: the next boot records it */
  in_effect = installed;
  if (!slot_holds(APP_BASE, installed) || meta_current() != installed)
    return FWSEAL_UP_REASON_FLASH;
  uart_print(FWSEAL_UP_INSTALLED " ");
  uart_print_decimal(length);
  uart_print(" ");
  uart_print_hex(crc); /* the slot's CRC-32 as just read from flash */
  uart_print(" " FWSEAL_UP_TICKS " ");
  uart_print_decimal(verifier_ticks);
  uart_print("\n");
  return NULL;
}

/* A header, then the file in chunks as this side asks for them; installs it
 * (1), or says why not (0). */
static int receive_upgrade(void) {
  upgrade u;
  const char* refusal = take_header(&u);
  if (!refusal) refusal = receive_file(&u);
  if (!refusal) refusal = check_staged(&u);
  if (!refusal) refusal = install(&u.st);
  if (refusal) refuse(refusal);
  return refusal == NULL;
}

/* ---- Boot ---- */

/* The image a record leads to, if it is whole in the slot and can boot: a
 * staged image whose copy was cut is copied again, and a slot that does not
 * match its record is copied again from a staging that does. The record the
 * slot now matches, or NULL. */
static const meta_record* usable(const meta_record* m) {
  if (!m) return NULL;
  if (m->state == META_STAGED && staging_holds(m)) {
    const meta_record* installed;
    if (!slot_holds(APP_BASE, m) && !install_copy(m)) return NULL;
    installed = meta_write(m, META_INSTALLED, m->length, m->crc);
    return installed ? installed : m; /* STAGED still says what the slot holds */
  }
  if (m->state != META_INSTALLED) return NULL;
  if (slot_holds(APP_BASE, m)) return m;
  return staging_holds(m) && install_copy(m) ? m : NULL; /* the copy reads the slot back */
}

/* The installed image: the newest record's, or, when that one leads to no
 * whole image (a staged image that did not read back), the older one's. */
static const meta_record* installed_image(void) {
  const meta_record* newest = meta_current();
  const meta_record* older = meta_other(newest);
  const meta_record* m = usable(newest);
  return m ? m : usable(older);
}

int main(void) {
  uint32_t reset;
  int late = 0;
  board_init();
  reset = timer_now();
  uart_print(FWSEAL_UP_BANNER "\n");
  for (;;) {
    const meta_record* image = installed_image();
    const uint32_t start = timer_now();
    in_effect = image;
    late = late || start - reset >= BOOT_BOUND;
    if (!image || !late) {
      /* With an image, the moment ends by BOOT_BOUND after the reset. */
      const uint32_t moment = image && BOOT_BOUND - (start - reset) < WAIT_FOR_REQUEST
                                  ? BOOT_BOUND - (start - reset)
                                  : WAIT_FOR_REQUEST;
      int c;
      uart_print(FWSEAL_UP_WAIT "\n");
      /* A moment for the host to ask for an upgrade. Without an image the
       * board says WAIT again after each moment, so that a host that opens
       * the port later still hears it. Other bytes, such as the rest of a
       * stream cut by a reset, are dropped. */
      do {
        const uint32_t waited = timer_now() - start;
        c = -1;
        if (waited >= moment) break;
        c = uart_get(moment - waited);
      } while (c >= 0 && c != FWSEAL_UP_REQUEST);
      if (c == FWSEAL_UP_REQUEST) {
        /* An install is a fresh start: the moment for a request comes again
         * before the new image boots. Only an upgrade that makes progress
         * gets there, so a noisy line cannot delay the boot this way. */
        if (receive_upgrade()) {
          reset = timer_now();
          late = 0;
        }
        continue;
      }
    }
    /* The slot is judged again right before the jump: it may have changed
     * during the moment above. */
    if (image && meta_valid(image) && slot_holds(APP_BASE, image)) {
      uart_print(FWSEAL_UP_BOOT " ");
      uart_print_decimal(image->length);
      uart_print(" ");
      uart_print_hex(image->crc);
      uart_print("\n");
      jump_to(APP_BASE);
    }
  }
}
