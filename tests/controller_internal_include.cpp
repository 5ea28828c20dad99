// SPDX-License-Identifier: BSD-3-Clause
// Built by the test controller_internals_private only, and expected not to
// build: a file outside the controller that includes one of its internal
// headers (CONTROLLER_HEADER) finds none of them.
#include CONTROLLER_HEADER

int main() { return 0; }
