// A store in a fresh temporary folder for the credit tests, on tmpfs when the machine has one:
// every movement is one committed transaction, and the tests make many.
#pragma once

#include "internal/store/testutil.h"

namespace velk::credits::testing {

using store::testing::TempDB;

}  // namespace velk::credits::testing
