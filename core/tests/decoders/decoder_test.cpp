#include <gtest/gtest.h>
#include "core/decoder.hpp"
using namespace korvidane::core;
TEST(Registry, HasAll) { EXPECT_EQ(registry().size(), 45u); }
