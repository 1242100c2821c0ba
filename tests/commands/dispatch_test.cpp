#include <gtest/gtest.h>
#include "lib/commands/dispatch.h"
TEST(Placeholder, Builds) {}
