#include "console_user.h"

#include <gtest/gtest.h>
