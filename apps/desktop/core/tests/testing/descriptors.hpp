#pragma once
// This process's open file descriptors, for the tests that check nothing is left open.
//
//   const int before = open_descriptors();
//   ...
//   EXPECT_EQ(open_descriptors(), before) << describe_descriptors();
#include <string>

namespace pw::testing {

// How many descriptors are open (the one that lists them not counted).
int open_descriptors();
// One line per descriptor: its number and what it is, TCP sockets with their two addresses.
std::string describe_descriptors();

}  // namespace pw::testing
