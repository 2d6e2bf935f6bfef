#include "md5.h"

#include <gtest/gtest.h>
