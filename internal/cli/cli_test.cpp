#include <gtest/gtest.h>

#include "internal/cli/client.h"
