// The precompiled header of the test programs: the common one and GoogleTest.
#include "precompiled.hpp"

#include <gtest/gtest.h>
