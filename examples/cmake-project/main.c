/* SPDX-License-Identifier: Apache-2.0 */
/* Stands in for a firmware: what the example needs is the image that the
   build makes of it. With a board's toolchain this is the real thing. */
#include <stdint.h>

const uint32_t blinky_version = BLINKY_VERSION;

static volatile uint32_t led;

int main(void) {
  for (uint32_t tick = 0; tick < 8u; ++tick) led ^= 1u;
  return (int)(blinky_version & led & 0u);
}
