#include "subprocess.h"

#include <gtest/gtest.h>
