#include "dorvane.h"

#include <gtest/gtest.h>
