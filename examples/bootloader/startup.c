/* SPDX-License-Identifier: Apache-2.0 */
/* Start-up for a Cortex-M0: the vector table, and a reset handler that
 * copies .data, clears .bss and calls main. Shared by the bootloader and the
 * application; each links it at its own base. */
#include <stdint.h>

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
int main(void);

void Reset_Handler(void) {
  uint32_t *from = &_sidata, *to = &_sdata;
  while (to < &_edata) *to++ = *from++;
  for (to = &_sbss; to < &_ebss; ++to) *to = 0;
  (void)main();
  for (;;) {
  }
}

static void Fault_Handler(void) {
  for (;;) {
  }
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16])(void) = {
    (void (*)(void))(&_estack),
    Reset_Handler,
    Fault_Handler,
    Fault_Handler,
};
