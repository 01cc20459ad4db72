// SPDX-License-Identifier: Apache-2.0
/* The board: an nRF51822 (BBC micro:bit, as QEMU's "microbit" machine
 * emulates it). Only what the bootloader and the application use: the UART,
 * the flash controller (NVMC) and a timer. Porting to another MCU means
 * replacing this file and board.c. sim/board_sim.c is the same board on a
 * host, with a simulated flash, for the power-cut tests. */
#ifndef BOARD_H
#define BOARD_H

#include <stddef.h>
#include <stdint.h>

#define FLASH_PAGE_SIZE 1024u
#define FLASH_SIZE 0x00040000u

/* The flash map, 256 KiB in 1 KiB pages. */
#define BOOTLOADER_BASE 0x00000000u /* 32 KiB: this bootloader */
#define APP_BASE 0x00008000u        /* 64 KiB: the installed application, run from here */
#define SLOT_SIZE 0x00010000u
#define STAGING_BASE 0x00018000u /* 64 KiB: a received image, until it is installed */
#define META_BASE 0x0003E000u    /* 2 pages: which image is where (see boot.c) */

/* Where an application's initial stack pointer may point. */
#define RAM_BASE 0x20000000u
#define RAM_SIZE 0x00004000u

/* Reads of flash: on the board the address itself; the simulator keeps its
 * flash in an array. */
#ifdef BOARD_SIM
extern uint8_t* sim_flash;
#define FLASH_AT(address) ((const uint8_t*)sim_flash + (address))
#else
#define FLASH_AT(address) ((const uint8_t*)(uintptr_t)(address))
#endif

/* TIMER0 runs at 16 MHz; time-outs are in its ticks. */
#define TICKS_PER_SECOND 16000000u
#define UART_FOREVER 0xFFFFFFFFu

void board_init(void);
void uart_put(uint8_t byte);
void uart_print(const char* text);
void uart_print_hex(uint32_t value);
void uart_print_decimal(uint32_t value);
/* A received byte, or -1 if none came within `ticks` (UART_FOREVER: no limit). */
int uart_get(uint32_t ticks);

/* Each flash call returns 0 only once the flash, read back, holds what was
 * asked: a page of 0xFF after an erase, the word after a write. Anything else
 * (the controller's error, a read-back that differs) is -1, and the caller
 * treats the operation as failed. */
int flash_erase_page(uint32_t address);
/* Words only, at word-aligned addresses, into erased flash. */
int flash_write_word(uint32_t address, uint32_t value);

/* Timer ticks since board_init; wraps after 268 s, so differences only. */
uint32_t timer_now(void);

/* Starts the image whose vector table is at base: its stack pointer, then its
 * reset handler. A port to an M0+ or M3 sets VTOR here as well. */
void jump_to(uint32_t base);

#endif
