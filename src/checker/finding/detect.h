// SPDX-License-Identifier: Apache-2.0
// Detection of an upgrade file's layout, in its three parts: the scanner
// that finds the candidates in one pass, the decision of the leading zero
// run's family, and the sieve that narrows many candidates down.
#pragma once

#include "checker/finding/scanner.h"
#include "checker/finding/sieve.h"
#include "checker/finding/zero_run.h"
