#include "old_log_name.h"
