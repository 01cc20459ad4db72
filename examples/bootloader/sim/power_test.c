/* SPDX-License-Identifier: Apache-2.0 */
/* boot.c on the simulated board (board_sim.c): the power is cut before every
 * flash operation of an install, again during the boot that finishes its
 * copy, and twice in a row; after each, a clean boot must start a whole old
 * or a whole new image with a record that matches it. Then flash faults: a
 * write that does not take, and bits that change in staging or in the slot.
 * Usage: power_test (exit status 0 when every check holds). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board_sim.h"

static int failures;

#define CHECK(condition, ...)          \
  do {                                 \
    if (!(condition)) {                \
      if (++failures <= 20) {          \
        printf("FAIL: " __VA_ARGS__);  \
        printf(" (%s)\n", #condition); \
      }                                \
    }                                  \
  } while (0)

/* An image that can boot: a vector table, then bytes of its own. */
static void make_image(uint8_t* image, uint32_t length, uint32_t seed) {
  uint32_t i, x = seed;
  for (i = 0; i < length; i++) {
    x = x * 1103515245u + 12345u;
    image[i] = (uint8_t)(x >> 16);
  }
  sim_put32(image, RAM_BASE + RAM_SIZE);
  sim_put32(image + 4, APP_BASE + 0x41u);
}

/* The upgrade file, crc32 little-endian: blocks of block bytes (0: whole),
 * each with its CRC, then the image's. */
static uint32_t seal(const uint8_t* image, uint32_t length, uint32_t block, uint8_t* file) {
  uint32_t at = 0, out = 0;
  while (block && at < length) {
    const uint32_t n = length - at < block ? length - at : block;
    memcpy(file + out, image + at, n);
    sim_put32(file + out + n, sim_crc32(image + at, n));
    at += n;
    out += n + 4;
  }
  if (!block) {
    memcpy(file, image, length);
    out = length;
  }
  sim_put32(file + out, sim_crc32(image, length));
  return out + 4;
}

typedef struct {
  const char* what;
  uint32_t length, block;
  long samples; /* cuts at this many points of the install, or 0 for every one */
} install_case;

static uint8_t old_image[SLOT_SIZE], new_image[SLOT_SIZE], file[SLOT_SIZE * 2];
static uint8_t after_install[FLASH_SIZE], after_boot[FLASH_SIZE], clean[FLASH_SIZE];
/* A run with no cut and no fault; an install of `file` if it is given. */
static sim_config run_of(const uint8_t* upgrade, uint32_t block) {
  sim_config c;
  memset(&c, 0, sizeof c);
  c.cut_at = c.fault_op = -1;
  c.file = upgrade;
  c.block_size = block;
  return c;
}

static sim_config quiet;

static void save(uint8_t* to) {
  memcpy(to, sim_flash, FLASH_SIZE);
}
static void load(const uint8_t* from) {
  memcpy(sim_flash, from, FLASH_SIZE);
}

/* A clean boot: it must start a whole old or new image whose record matches;
 * the new one if must_be_new. The number of flash operations it took. */
static long clean_boot(const install_case* c, const char* after, long n, long m, int must_be_new) {
  const enum sim_end end = sim_run(&quiet);
  const long ops = sim_ops;
  const uint8_t* slot = sim_flash + APP_BASE;
  const uint8_t* image = memcmp(slot, new_image, c->length) == 0   ? new_image
                         : memcmp(slot, old_image, c->length) == 0 ? old_image
                                                                   : NULL;
  CHECK(end == SIM_JUMPED && sim_jump == APP_BASE, "%s, %s %ld/%ld: no jump (%d, %s)", c->what,
        after, n, m, end, sim_broken ? sim_broken : "");
  CHECK(image != NULL, "%s, %s %ld/%ld: the slot holds neither image", c->what, after, n, m);
  CHECK(image && sim_record_of(APP_BASE, 1), "%s, %s %ld/%ld: no record matches the slot", c->what,
        after, n, m);
  CHECK(!must_be_new || image == new_image, "%s, %s %ld/%ld: the old image after INSTALLED",
        c->what, after, n, m);
  return ops;
}

static void power_cuts(const install_case* c) {
  sim_config install = run_of(file, 0);
  long total, n, runs = 0, tears = 0;
  memset(sim_flash, 0xFF, FLASH_SIZE);
  make_image(old_image, c->length, 1);
  make_image(new_image, c->length, 2);
  install.block_size = c->block;
  install.file_length = seal(old_image, c->length, c->block, file);
  CHECK(sim_run(&install) == SIM_JUMPED && strncmp(sim_reply, "INSTALLED", 9) == 0,
        "%s: the old image does not install: %s", c->what, sim_reply);
  save(clean);
  install.file_length = seal(new_image, c->length, c->block, file);
  CHECK(sim_run(&install) == SIM_JUMPED && strncmp(sim_reply, "INSTALLED", 9) == 0,
        "%s: the new image does not install: %s %s", c->what, sim_reply,
        sim_broken ? sim_broken : "");
  total = sim_ops;
  for (n = 0; n <= total; n++) {
    long ops, m;
    int installed;
    if (c->samples && n % (total / c->samples + 1) != 0 && n != total) continue;
    load(clean);
    install.cut_at = n;
    CHECK(sim_run(&install) == (n < total ? SIM_CUT : SIM_JUMPED), "%s: cut %ld: %s", c->what, n,
          sim_broken ? sim_broken : "ends otherwise");
    installed = strncmp(sim_reply, "INSTALLED", 9) == 0;
    save(after_install);
    ops = clean_boot(c, "cut", n, 0, installed);
    runs++;
    if (n < total) { /* the power goes inside the operation instead */
      load(clean);
      install.cut_at = -1;
      install.tear_at = n + 1;
      install.tear_seed = (uint32_t)n;
      CHECK(sim_run(&install) == SIM_CUT, "%s: tear %ld: %s", c->what, n,
            sim_broken ? sim_broken : "ends otherwise");
      (void)clean_boot(c, "tear", n, 0, 0);
      install.tear_at = 0;
      tears++;
    }
    /* A boot that finished a copy: cut it too, at points spread over it,
     * then once more during the boot after that. */
    for (m = 0; m < ops && !c->samples; m += ops / 7 + 1) {
      sim_config cut = quiet;
      long again;
      load(after_install);
      cut.cut_at = m;
      CHECK(sim_run(&cut) == SIM_CUT, "%s: boot cut %ld/%ld", c->what, n, m);
      save(after_boot);
      again = clean_boot(c, "boot cut", n, m, installed);
      if (again > 0) {
        load(after_boot);
        cut.cut_at = again / 2;
        CHECK(sim_run(&cut) == SIM_CUT, "%s: second boot cut %ld/%ld", c->what, n, m);
        (void)clean_boot(c, "two boot cuts", n, m, installed);
        runs++;
      }
      runs++;
    }
  }
  printf("%-44s %ld flash operations, %ld runs cut, %ld torn\n", c->what, total, runs, tears);
}

/* An install of the new image over the old, 3 KiB in crc32 blocks of 1024,
 * from a flash that holds the old one; the operations it takes. */
static const install_case small = {"3 KiB", 3072, 1024, 0};
static sim_config small_install;

static long prepare_small(void) {
  sim_config first = run_of(file, 1024);
  memset(sim_flash, 0xFF, FLASH_SIZE);
  make_image(old_image, small.length, 1);
  make_image(new_image, small.length, 2);
  first.file_length = seal(old_image, small.length, small.block, file);
  (void)sim_run(&first);
  save(clean);
  small_install = first;
  small_install.file_length = seal(new_image, small.length, small.block, file);
  (void)sim_run(&small_install);
  load(clean);
  return sim_ops;
}

/* Faults of the flash during an install: where and when a bit changes. */
typedef struct {
  const char* what;
  /* The operation that the fault follows: 'S' a staging write, 'A' a slot
   * write (which: its address from the base), 'M' a record operation (which:
   * its index among them; record writes are an erase and 6 words). */
  char kind;
  uint32_t which;
  uint32_t base, address; /* the byte that changes */
  const char* reply;      /* what the install says */
  int early;              /* said before the host was asked for the file's end */
  int new_boots;          /* then the new image boots */
} fault_case;

static void faults(void) {
  static const fault_case rows[] = {
      {"a staging write that does not take", 'S', 400, STAGING_BASE, 401, "REJECTED flash", 1, 0},
      {"a bit of staging changes after its block verified", 'S', 2048, STAGING_BASE, 10,
       "REJECTED flash", 0, 0},
      {"a bit of the slot changes after its copy", 'A', 2048, APP_BASE, 10, "INSTALLED", 0, 1},
      {"a bit of staging changes after STAGED, before the copy", 'M', 6, STAGING_BASE, 10,
       "REJECTED flash", 0, 0},
      {"a bit of the slot changes after the copy's compare", 'M', 7, APP_BASE, 10, "REJECTED flash",
       0, 1},
  };
  static const install_case c = {"faults", 3072, 1024, 0};
  sim_config install;
  size_t i;
  (void)prepare_small();
  install = small_install;
  for (i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    const fault_case* f = &rows[i];
    const uint32_t base = f->kind == 'S' ? STAGING_BASE : APP_BASE;
    long op;
    uint32_t records = 0;
    char reply[sizeof sim_reply];
    load(clean);
    install.fault_op = -1;
    (void)sim_run(&install);
    for (op = 0; op < sim_ops; op++) {
      if (f->kind == 'M' && sim_log[op].address >= META_BASE && records++ == f->which) break;
      if (f->kind != 'M' && sim_log[op].kind == 'W' && sim_log[op].address == base + f->which)
        break;
    }
    load(clean);
    install.fault_op = op;
    install.fault_address = f->base + f->address;
    install.fault_mask = 0x04;
    (void)sim_run(&install);
    memcpy(reply, sim_reply, sizeof reply);
    CHECK(!f->early || !sim_trailer_sent, "%s: refused only at the end", f->what);
    CHECK(strncmp(sim_reply, f->reply, strlen(f->reply)) == 0, "%s: %s", f->what, sim_reply);
    if (f->new_boots && f->reply[0] == 'I') { /* and says the CRC-32 of what the slot holds */
      char installed[sizeof sim_reply];
      snprintf(installed, sizeof installed, "INSTALLED %lu %08lx", (unsigned long)c.length,
               (unsigned long)sim_crc32(new_image, c.length));
      CHECK(strncmp(sim_reply, installed, strlen(installed)) == 0, "%s: %s", f->what, sim_reply);
    }
    CHECK(sim_broken == NULL, "%s: %s", f->what, sim_broken);
    (void)clean_boot(&c, f->what, op, 0, 0);
    CHECK(memcmp(sim_flash + APP_BASE, f->new_boots ? new_image : old_image, c.length) == 0,
          "%s: the wrong image boots", f->what);
    printf("%-52s %s\n", f->what, reply);
  }
  /* A bit of the slot changes once the image is installed: the boot copies
   * staging again. */
  load(clean);
  install.fault_op = -1;
  (void)sim_run(&install);
  sim_flash[APP_BASE + 100] ^= 0x20;
  (void)clean_boot(&c, "a bit of the installed slot changed", 0, 0, 1);
  /* A record whose image cannot boot is no image to jump to. */
  {
    uint32_t r[6];
    sim_flash[APP_BASE + 4] &= 0xFE; /* the reset handler without its Thumb bit */
    memcpy(sim_flash + STAGING_BASE, sim_flash + APP_BASE, c.length);
    (void)sim_record(r);
    r[1]++;
    r[4] = sim_crc32(sim_flash + APP_BASE, c.length);
    r[5] = ~(r[0] + r[1] + r[2] + r[3] + r[4]);
    memset(sim_flash + META_BASE, 0xFF, 2 * FLASH_PAGE_SIZE);
    memcpy(sim_flash + META_BASE, r, sizeof r); /* words as the CPU writes them */
    CHECK(sim_run(&quiet) == SIM_IDLE, "a record of an image that cannot boot: %s",
          sim_jump ? "a jump" : "no wait");
  }
}

/* A bit lost or gained in each word of each record right after it is
 * written; then the install goes on, and is cut at points after the fault.
 * Every clean boot after that starts a whole image whose record matches. */
static void record_faults(void) {
  const long total = prepare_small();
  const int before = failures;
  long op, runs = 0;
  for (op = 0; op < total; op++) {
    int gained;
    if (sim_log[op].kind != 'W' || sim_log[op].address < META_BASE) continue;
    for (gained = 0; gained < 2; gained++) {
      sim_config run = small_install;
      long cut;
      /* One bit of the word flips: lost where it was set, gained where not. */
      run.fault_op = op;
      run.fault_address = sim_log[op].address + (uint32_t)(op % 4);
      run.fault_mask = gained ? 0x80 : 0x01;
      for (cut = op + 1; cut <= total + 1; cut += (cut < op + 40 ? 1 : 97)) {
        load(clean);
        run.cut_at = cut;
        (void)sim_run(&run);
        CHECK(sim_broken == NULL, "record fault at %ld, cut %ld: %s", op, cut, sim_broken);
        CHECK(sim_reply[0] == 0 || strncmp(sim_reply, "REJECTED flash", 14) == 0 ||
                  strncmp(sim_reply, "INSTALLED", 9) == 0,
              "record fault at %ld: %s", op, sim_reply);
        (void)clean_boot(&small, "record fault", op, cut, 0);
        runs++;
      }
    }
  }
  printf("%-52s %ld runs, %d failed\n", "a bit lost or gained in a record, then cuts", runs,
         failures - before);
}

/* Each operation of an install reports a failure in turn: the install says
 * REJECTED flash (or INSTALLED, when the failure was repaired), and a clean
 * boot starts a whole image whose record matches. */
static void flash_failures(void) {
  const long total = prepare_small();
  const int before = failures;
  long op;
  for (op = 0; op < total; op++) {
    sim_config run = small_install;
    load(clean);
    run.fail_at = op + 1;
    (void)sim_run(&run);
    CHECK(sim_broken == NULL, "a failure at %ld: %s", op, sim_broken);
    CHECK(strncmp(sim_reply, "REJECTED flash", 14) == 0 || strncmp(sim_reply, "INSTALLED", 9) == 0,
          "a failure at %ld: %s", op, sim_reply);
    (void)clean_boot(&small, "a failed operation", op, 0, 0);
  }
  printf("%-52s %ld runs, %d failed\n", "each flash operation fails in turn", total,
         failures - before);
}

/* A line that says `prefix`, then `noise` over and over, a byte every `gap`
 * ticks, for ever. */
typedef struct {
  const uint8_t* prefix;
  uint32_t prefix_length;
  const uint8_t* noise;
  uint32_t noise_length, gap, at, sent;
} noisy_line;

static int noisy(void* context, uint32_t* arrival) {
  noisy_line* n = context;
  const uint32_t i = n->sent++;
  n->at += n->gap;
  *arrival = n->at;
  if (i < n->prefix_length) return n->prefix[i];
  if (n->noise_length == 0) return -1;
  return n->noise[(i - n->prefix_length) % n->noise_length];
}

#define MS(ms) ((uint32_t)((ms) * (TICKS_PER_SECOND / 1000u)))

/* What the line does after a reset can keep a board with a valid image
 * from booting it for at most 10 s; a header whose fields would overflow
 * the board's arithmetic is refused. */
static void lines(void) {
  static uint8_t header[17] = {'U', 'F', 'W', 'S', 'L', 1, 0, 0, 0};
  static const uint8_t some[] = {0x55, 0x00, 0xA5, 0x5A, 0xFF, 0x12, 'U', 'U', 0x80, 0x7E};
  static const uint8_t dots[] = {'.'};
  typedef struct {
    const char* what;
    const uint8_t* prefix;
    uint32_t prefix_length;
    const uint8_t* noise;
    uint32_t noise_length, gap;
  } row;
  static const row rows[] = {
      {"a byte every 45 ms after a request and a header", header, 17, dots, 1, MS(45)},
      {"a byte every 190 ms after a refused header", header, 9, dots, 1, MS(190)},
      {"noise with U in it every 1 ms from the reset", NULL, 0, some, sizeof some, MS(1)},
      {"U every 10 ms", NULL, 0, some + 6, 1, MS(10)},
  };
  size_t i;
  (void)prepare_small();
  sim_put32(header + 9, 1024);
  sim_put32(header + 13, 3084);
  for (i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    noisy_line line = {rows[i].prefix,
                       rows[i].prefix_length,
                       rows[i].noise,
                       rows[i].noise_length,
                       rows[i].gap,
                       0,
                       0};
    sim_config run = quiet;
    enum sim_end end;
    load(clean);
    run.line = noisy;
    run.line_context = &line;
    run.deadline = 10u * TICKS_PER_SECOND;
    end = sim_run(&run);
    CHECK(end == SIM_JUMPED && memcmp(sim_flash + APP_BASE, old_image, small.length) == 0,
          "%s: %s after %.1f s (%s)", rows[i].what, end == SIM_LATE ? "no boot" : "no jump",
          sim_now / (double)TICKS_PER_SECOND, sim_broken ? sim_broken : sim_reply);
    printf("%-52s boots after %.2f s\n", rows[i].what, sim_now / (double)TICKS_PER_SECOND);
  }
  { /* Fields at their edges; block size 0xfffffffc makes block + 4 zero. */
    static const uint32_t blocks[] = {0xFFFFFFFCu, 0xFFFFFFFFu, 0x80000000u, 4097u,
                                      0u,          0u,          1u,          4096u};
    static const uint32_t totals[] = {0xFFFFFFF0u, 0xFFFFFFF0u, 0xFFFFFFF0u, 3084u,
                                      0xFFFFFFFFu, 11u,         0x7FFFFFFFu, 2u * SLOT_SIZE + 5u};
    size_t k;
    char limits[64];
    snprintf(limits, sizeof limits, "REJECTED parameters %lu 4096", (unsigned long)SLOT_SIZE);
    for (k = 0; k < sizeof blocks / sizeof blocks[0]; k++) {
      noisy_line line = {header, 17, dots, 1, MS(1), 0, 0};
      sim_config run = quiet;
      load(clean);
      sim_put32(header + 9, blocks[k]);
      sim_put32(header + 13, totals[k]);
      line.noise_length = 0; /* the header only */
      line.prefix_length = 17;
      run.line = noisy;
      run.line_context = &line;
      run.deadline = 10u * TICKS_PER_SECOND;
      (void)sim_run(&run);
      CHECK(strcmp(sim_reply, limits) == 0, "block size %08lx, length %08lx: %s",
            (unsigned long)blocks[k], (unsigned long)totals[k], sim_reply);
    }
    printf("%-52s %s\n", "header fields at their edges, or that overflow", "REJECTED parameters");
  }
  { /* The slot changes while the board waits for a request, after its check. */
    sim_config run = quiet;
    enum sim_end end;
    load(clean);
    run.fault_when_waiting = 1;
    run.fault_address = APP_BASE + 100;
    run.fault_mask = 0x08;
    end = sim_run(&run);
    CHECK(sim_broken == NULL && (end == SIM_JUMPED || end == SIM_IDLE),
          "the slot changes during WAIT: %s", sim_broken ? sim_broken : "ends otherwise");
    printf("%-52s %s\n", "the slot changes during WAIT, after the check",
           end == SIM_JUMPED ? "copied again, then the jump" : "no jump");
  }
}

int main(void) {
  static const install_case installs[] = {
      {"3 KiB, crc32 in blocks of 1024", 3072, 1024, 0},
      {"3 KiB, crc32 whole", 3072, 0, 0},
      {"64 KiB, crc32 in blocks of 1024, 200 cuts", SLOT_SIZE, 1024, 200},
  };
  size_t i;
  quiet = run_of(NULL, 0);
  for (i = 0; i < sizeof installs / sizeof installs[0]; i++) power_cuts(&installs[i]);
  faults();
  record_faults();
  flash_failures();
  lines();
  printf("%d failures\n", failures);
  return failures ? 1 : 0;
}
