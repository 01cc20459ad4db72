/* SPDX-License-Identifier: Apache-2.0 */
/* nRF51822 registers, as in its reference manual, and as QEMU emulates them. */
#include "board.h"

#define REG(address) (*(volatile uint32_t*)(address))

#define UART0 0x40002000u
#define UART_STARTRX REG(UART0 + 0x000)
#define UART_STARTTX REG(UART0 + 0x008)
#define UART_RXDRDY REG(UART0 + 0x108)
#define UART_TXDRDY REG(UART0 + 0x11C)
#define UART_ENABLE REG(UART0 + 0x500)
#define UART_PSELTXD REG(UART0 + 0x50C)
#define UART_PSELRXD REG(UART0 + 0x514)
#define UART_RXD REG(UART0 + 0x518)
#define UART_TXD REG(UART0 + 0x51C)
#define UART_BAUDRATE REG(UART0 + 0x524)

#define NVMC 0x4001E000u
#define NVMC_READY REG(NVMC + 0x400)
#define NVMC_CONFIG REG(NVMC + 0x504)
#define NVMC_ERASEPAGE REG(NVMC + 0x508)
#define NVMC_READ 0u
#define NVMC_WRITE 1u
#define NVMC_ERASE 2u

#define TIMER0 0x40008000u
#define TIMER_START REG(TIMER0 + 0x000)
#define TIMER_CAPTURE0 REG(TIMER0 + 0x040)
#define TIMER_MODE REG(TIMER0 + 0x504)
#define TIMER_BITMODE REG(TIMER0 + 0x508)
#define TIMER_PRESCALER REG(TIMER0 + 0x510)
#define TIMER_CC0 REG(TIMER0 + 0x540)

void board_init(void) {
  UART_PSELTXD = 24; /* the micro:bit's USB serial pins */
  UART_PSELRXD = 25;
  UART_BAUDRATE = 0x01D7E000u; /* 115200 */
  UART_ENABLE = 4;
  UART_STARTTX = 1;
  UART_STARTRX = 1;
  TIMER_MODE = 0;    /* timer */
  TIMER_BITMODE = 3; /* 32 bits */
  TIMER_PRESCALER = 0;
  TIMER_START = 1;
}

void uart_put(uint8_t byte) {
  /* The event stays set until software clears it, so a stale one from the byte before would end
     the wait below at once. */
  UART_TXDRDY = 0;
  UART_TXD = byte;
  while (UART_TXDRDY == 0) {
  }
}

void uart_print(const char* text) {
  while (*text) uart_put((uint8_t)*text++);
}

void uart_print_hex(uint32_t value) {
  int shift;
  for (shift = 28; shift >= 0; shift -= 4)
    uart_put((uint8_t) "0123456789abcdef"[(value >> shift) & 15u]);
}

void uart_print_decimal(uint32_t value) {
  /* The largest value, 4294967295, has ten digits. They come out lowest first and are sent from
     the end: 205 is stored as 5, 0, 2. The do loop makes zero print as one 0. */
  char digits[11];
  int n = 0;
  do {
    digits[n++] = (char)('0' + value % 10u);
    value /= 10u;
  } while (value != 0);
  while (n > 0) uart_put((uint8_t)digits[--n]);
}

int uart_get(uint32_t ticks) {
  const uint32_t start = timer_now();
  while (UART_RXDRDY == 0) {
    /* Unsigned subtraction survives the counter's wrap: from 0xFFFFFFF0 to 0x10 it gives 0x20
       ticks. */
    if (ticks != UART_FOREVER && timer_now() - start >= ticks) return -1;
  }
  /* Cleared before the byte is read, because reading RXD can bring up the next queued byte and set
     the event again; clearing afterwards would lose that one. */
  UART_RXDRDY = 0;
  return (int)(UART_RXD & 0xFFu);
}

static void nvmc_wait(void) {
  while (NVMC_READY == 0) {
  }
}

/* The NVMC reports no errors: what the flash holds afterwards is the status. */
int flash_erase_page(uint32_t address) {
  uint32_t i;
  NVMC_CONFIG = NVMC_ERASE;
  nvmc_wait();
  NVMC_ERASEPAGE = address;
  nvmc_wait();
  NVMC_CONFIG = NVMC_READ;
  nvmc_wait();
  for (i = 0; i < FLASH_PAGE_SIZE; i += 4u) {
    if (REG(address + i) != 0xFFFFFFFFu) return -1;
  }
  return 0;
}

int flash_write_word(uint32_t address, uint32_t value) {
  NVMC_CONFIG = NVMC_WRITE;
  nvmc_wait();
  REG(address) = value;
  nvmc_wait();
  NVMC_CONFIG = NVMC_READ;
  nvmc_wait();
  return REG(address) == value ? 0 : -1;
}

uint32_t timer_now(void) {
  TIMER_CAPTURE0 = 1;
  return TIMER_CC0;
}

void jump_to(uint32_t base) {
  /* Both words are fetched before the stack pointer moves, and the switch and the branch share one
     asm statement, so no stack access of this function falls between them. */
  const uint32_t sp = ((const uint32_t*)base)[0], pc = ((const uint32_t*)base)[1];
  /* The Cortex-M0 has no VTOR: the application runs without interrupts. */
  __asm volatile("msr msp, %0\n\tbx %1" : : "r"(sp), "r"(pc));
}
