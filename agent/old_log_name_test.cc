#include "old_log_name.h"

#include <gtest/gtest.h>
