#include "logger.h"

#include <gtest/gtest.h>
