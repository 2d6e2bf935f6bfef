#include "path.h"

#include <gtest/gtest.h>
