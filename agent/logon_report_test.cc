#include "logon_report.h"

#include <gtest/gtest.h>
