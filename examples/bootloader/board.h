/* The board: an nRF51822 (BBC micro:bit, as QEMU's "microbit" machine
 * emulates it). Only what the bootloader and the application use: the UART,
 * the flash controller (NVMC) and a timer. Porting to another MCU means
 * replacing this file and board.c. */
#ifndef BOARD_H
#define BOARD_H

#include <stddef.h>
#include <stdint.h>

#define FLASH_PAGE_SIZE 1024u

/* The flash map, 256 KiB in 1 KiB pages. */
#define BOOTLOADER_BASE 0x00000000u /* 32 KiB: this bootloader */
#define APP_BASE 0x00008000u        /* 64 KiB: the installed application, run from here */
#define SLOT_SIZE 0x00010000u
#define STAGING_BASE 0x00018000u /* 64 KiB: a received image, until it is installed */
#define META_BASE 0x0003E000u    /* 2 pages: which image is where (see boot.c) */

void board_init(void);
void uart_put(uint8_t byte);
void uart_print(const char* text);
void uart_print_hex(uint32_t value);
void uart_print_decimal(uint32_t value);
/* A received byte, or -1 if none came within about `spins` polls. */
int uart_get(uint32_t spins);

void flash_erase_page(uint32_t address);
/* Words only, at word-aligned addresses, into erased flash. */
void flash_write_word(uint32_t address, uint32_t value);

/* Timer ticks at 16 MHz since board_init, for the measurements. */
uint32_t timer_now(void);

#endif
