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

int sim_record(uint32_t* r);
int sim_can_boot(const uint8_t* image, uint32_t length);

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
static const sim_config quiet = {-1, NULL, 0, 0, -1, 0, 0};

static void save(uint8_t* to) {
  memcpy(to, sim_flash, FLASH_SIZE);
}
static void load(const uint8_t* from) {
  memcpy(sim_flash, from, FLASH_SIZE);
}

/* A clean boot: it must start a whole old or new image whose record matches;
 * the new one if must_be_new. The number of flash operations it took. */
static long clean_boot(const install_case* c, const char* after, long n, long m, int must_be_new) {
  uint32_t r[6];
  const enum sim_end end = sim_run(&quiet);
  const long ops = sim_ops;
  const uint8_t* slot = sim_flash + APP_BASE;
  const uint8_t* image = memcmp(slot, new_image, c->length) == 0   ? new_image
                         : memcmp(slot, old_image, c->length) == 0 ? old_image
                                                                   : NULL;
  CHECK(end == SIM_JUMPED && sim_jump == APP_BASE, "%s, %s %ld/%ld: no jump (%d, %s)", c->what,
        after, n, m, end, sim_broken ? sim_broken : "");
  CHECK(image != NULL, "%s, %s %ld/%ld: the slot holds neither image", c->what, after, n, m);
  CHECK(sim_record(r) && r[2] == 1 && r[3] == c->length && image &&
            r[4] == sim_crc32(image, c->length),
        "%s, %s %ld/%ld: the record does not match the slot", c->what, after, n, m);
  CHECK(!must_be_new || image == new_image, "%s, %s %ld/%ld: the old image after INSTALLED",
        c->what, after, n, m);
  return ops;
}

static void power_cuts(const install_case* c) {
  sim_config install = {-1, file, 0, 0, -1, 0, 0};
  long total, n, runs = 0;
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
  printf("%-44s %ld flash operations, %ld runs cut\n", c->what, total, runs);
}

/* Faults of the flash during an install: where and when a bit changes. */
typedef struct {
  const char* what;
  char kind;      /* the operation that the fault follows: 'S' a staging write, 'A' a slot write */
  uint32_t which; /* its address, from the base */
  uint32_t address;  /* the byte that changes, from the same base */
  const char* reply; /* what the install says */
  int early;         /* said before the host was asked for the file's end */
  int new_boots;     /* then the new image boots */
} fault_case;

static void faults(void) {
  static const fault_case rows[] = {
      {"a staging write that does not take", 'S', 400, 401, "REJECTED flash", 1, 0},
      {"a bit of staging changes after its block verified", 'S', 2048, 10, "REJECTED flash", 0, 0},
      {"a bit of the slot changes after its copy", 'A', 2048, 10, "INSTALLED", 0, 1},
  };
  static const install_case c = {"faults", 3072, 1024, 0};
  sim_config install = {-1, file, 0, 1024, -1, 0, 0};
  size_t i;
  memset(sim_flash, 0xFF, FLASH_SIZE);
  make_image(old_image, c.length, 1);
  make_image(new_image, c.length, 2);
  install.file_length = seal(old_image, c.length, c.block, file);
  (void)sim_run(&install);
  save(clean);
  install.file_length = seal(new_image, c.length, c.block, file);
  for (i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    const fault_case* f = &rows[i];
    const uint32_t base = f->kind == 'S' ? STAGING_BASE : APP_BASE;
    long op;
    char reply[sizeof sim_reply];
    load(clean);
    install.fault_op = -1;
    (void)sim_run(&install);
    for (op = 0; op < sim_ops; op++) {
      if (sim_log[op].kind == 'W' && sim_log[op].address == base + f->which) break;
    }
    load(clean);
    install.fault_op = op;
    install.fault_address = base + f->address;
    install.fault_mask = 0x04;
    (void)sim_run(&install);
    memcpy(reply, sim_reply, sizeof reply);
    CHECK(!f->early || !sim_trailer_sent, "%s: refused only at the end", f->what);
    CHECK(strncmp(sim_reply, f->reply, strlen(f->reply)) == 0, "%s: %s", f->what, sim_reply);
    if (f->new_boots) { /* and says the CRC-32 of what the slot holds, the image's */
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
    uint32_t r[6], k;
    sim_flash[APP_BASE + 4] &= 0xFE; /* the reset handler without its Thumb bit */
    memcpy(sim_flash + STAGING_BASE, sim_flash + APP_BASE, c.length);
    (void)sim_record(r);
    r[1]++;
    r[4] = sim_crc32(sim_flash + APP_BASE, c.length);
    r[5] = ~(r[0] + r[1] + r[2] + r[3] + r[4]);
    memset(sim_flash + META_BASE, 0xFF, 2 * FLASH_PAGE_SIZE);
    for (k = 0; k < 6; k++) sim_put32(sim_flash + META_BASE + 4 * k, r[k]);
    CHECK(sim_run(&quiet) == SIM_IDLE, "a record of an image that cannot boot: %s",
          sim_jump ? "a jump" : "no wait");
  }
}

int main(void) {
  static const install_case installs[] = {
      {"3 KiB, crc32 in blocks of 1024", 3072, 1024, 0},
      {"3 KiB, crc32 whole", 3072, 0, 0},
      {"64 KiB, crc32 in blocks of 1024, 200 cuts", SLOT_SIZE, 1024, 200},
  };
  size_t i;
  for (i = 0; i < sizeof installs / sizeof installs[0]; i++) power_cuts(&installs[i]);
  faults();
  printf("%d failures\n", failures);
  return failures ? 1 : 0;
}
