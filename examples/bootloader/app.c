/* SPDX-License-Identifier: Apache-2.0 */
/* The smallest application that shows the jump worked: it prints its
 * version over the UART and waits. */
#include "board.h"

int main(void) {
  board_init();
  uart_print("APP v");
  uart_print_decimal(APP_VERSION);
  uart_print("\n");
  for (;;) {
  }
}
