#include "flags.h"

#include <gtest/gtest.h>
