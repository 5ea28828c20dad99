// accessCodes.h - the access function codes that the host passes to the
// attribute methods, for every test that calls them.
#ifndef ACCESSCODES_H
#define ACCESSCODES_H

constexpr unsigned long GET = 0, SET = 1, CHK_ACCESS = 2, CHK_RANGE = 3, OVRDSET = 15;

#endif  // ACCESSCODES_H
