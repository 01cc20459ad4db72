/* SPDX-License-Identifier: Apache-2.0 */
/* Drives the verifier's API with values that Frama-C's EVA takes to be any
 * value: any parameters, then up to CALLS calls of fwseal_feed (any piece of
 * up to PIECE bytes, any bytes) or fwseal_finish, in any order. EVA proves
 * that no call can make a run-time error: see README.md. */
#include "../fwseal_verify.h"
#include "__fc_builtin.h"

/* So many calls that EVA cannot follow them one by one: it merges the loop's
 * iterations, so its result holds for any number of calls. */
#ifndef CALLS
#define CALLS 2000000000
#endif
#define PIECE 24

int main(void) {
  fwseal_params params;
  fwseal_verifier v;
  uint8_t piece[PIECE];
  int call;
  params.method = (fwseal_method)Frama_C_interval(-2147483647 - 1, 2147483647);
  params.order = (fwseal_order)Frama_C_interval(-2147483647 - 1, 2147483647);
  params.block_size = Frama_C_unsigned_int_interval(0, 4294967295u);
  params.length_known = Frama_C_interval(-2147483647 - 1, 2147483647);
  params.total_length = Frama_C_unsigned_int_interval(0, 4294967295u);
  fwseal_begin(&v, &params);
  for (call = 0; call < PIECE; call++) piece[call] = 0;
  for (call = 0; call < CALLS; call++) {
    if (Frama_C_nondet(0, 1)) {
      size_t size = (size_t)Frama_C_unsigned_int_interval(0, PIECE), used;
      Frama_C_make_unknown((char*)piece, PIECE); /* any bytes, and initialized */
      (void)fwseal_feed(&v, piece, size, &used);
    } else {
      (void)fwseal_finish(&v);
    }
  }
  return 0;
}
