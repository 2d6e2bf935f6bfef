#include "rotating_log_writer.h"

#include <gtest/gtest.h>
