#include "quote.h"

#include <gtest/gtest.h>
